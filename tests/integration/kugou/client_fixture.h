/*
 * Builds a client from a Parts value whose device identity is constant across runs and whose
 * service addresses are redirected to the caller's base.
 */
#pragma once
// A client with a fixed identity, pointed at a fake service.
#include <memory>
#include <string>

#include "kugou/client.h"
#include "kugou/service_config.h"

namespace melvo::test {

inline constexpr const char* kTestGuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline constexpr const char* kTestMid = "133646482185957174909827559434502624157";

// No session is set, so a test that needs a login calls set_session on the result. The random
// source is left at its default.
inline std::shared_ptr<kugou::KugouClient> make_test_client(
    const std::string& base, std::shared_ptr<runtime::Clock> clock = nullptr,
    kugou::HttpSettings http = {}, std::string dfid = "") {
  kugou::KugouClient::Parts parts;
  parts.identity = kugou::DeviceIdentity{kTestGuid, kTestMid, "3a:1f:00:c2:9b:46"};
  parts.dfid = std::move(dfid);
  parts.config = kugou::ServiceConfig::defaults().with_base(base);
  parts.http = std::move(http);
  parts.clock = std::move(clock);
  return std::make_shared<kugou::KugouClient>(std::move(parts));
}

}  // namespace melvo::test
