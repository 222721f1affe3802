#pragma once
// A client pointed at a fake service that has the catalogue and cloud-list routes, and what the
// fake recorded, by path.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "integration/kugou/client_fixture.h"
#include "support/fake_service.h"
#include "support/fake_service_catalogue.h"
#include "support/fake_service_cloud.h"

namespace melvo::test {

struct CatalogueRig {
  explicit CatalogueRig(std::shared_ptr<runtime::Clock> clock = nullptr,
                        std::shared_ptr<kugou::RandomSource> random = nullptr) {
    add_catalogue_routes(fake);
    kugou::KugouClient::Parts parts;
    parts.identity = kugou::DeviceIdentity{kTestGuid, kTestMid, "3a:1f:00:c2:9b:46"};
    parts.config = kugou::ServiceConfig::defaults().with_base(fake.base_url());
    parts.clock = std::move(clock);
    parts.random = std::move(random);
    client = std::make_shared<kugou::KugouClient>(std::move(parts));
  }

  void sign_in(std::string userid = "10086") { client->set_session("tok-1", userid, std::nullopt); }

  std::vector<FakeRequest> sent(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : fake.requests())
      if (r.role == "gateway" && r.path == path) out.push_back(std::move(r));
    return out;
  }
  FakeRequest last(const std::string& path) const {
    auto all = sent(path);
    return all.empty() ? FakeRequest{} : all.back();
  }

  FakeService fake;
  FakeCloudLists cloud{fake};
  std::shared_ptr<kugou::KugouClient> client;
};

// The names of the headers the endpoint added: those after the Cookie header and before the
// body's Content-Type.
inline std::vector<std::string> extra_header_names(const FakeRequest& r) {
  std::vector<std::string> names;
  bool after_cookie = false;
  for (const auto& [name, value] : r.headers) {
    if (name == "Content-Type" || name == "Content-Length") break;
    if (after_cookie) names.push_back(name);
    if (name == "Cookie") after_cookie = true;
  }
  return names;
}

// The parameters the endpoint set itself: the query without the defaults and the signature.
inline std::map<std::string, std::string> own_params(const FakeRequest& r) {
  auto params = r.params();
  for (const char* d : {"dfid", "mid", "uuid", "appid", "clienttime", "signature"}) params.erase(d);
  if (params.contains("clientver") && params["clientver"] == "11440") params.erase("clientver");
  return params;
}

}  // namespace melvo::test
