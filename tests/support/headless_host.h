#pragma once
// melvo-headless in a data folder and runtime folder of its own, as the tests start it.
//
// Every start talks to the music service at once (a fresh data folder registers its device), so
// the host is always pointed at a fake service of its own on 127.0.0.1 through
// MELVO_SERVICE_OVERRIDE: no test start ever reaches a real host. Tests that need more routes add
// them to `fake`.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_service.h"
#include "support/fake_service_account.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo::test {

struct HeadlessHost {
  TempDir appdata;
  TempDir runtime;
  FakeService fake;
  FakeAccountRoutes account{fake};
  std::map<std::string, std::optional<std::string>> extra_env;

  std::unique_ptr<Process> start() const {
    auto env = extra_env;
    env["APPDATA"] = appdata.path().string();
    env["XDG_RUNTIME_DIR"] = runtime.path().string();
    env.try_emplace("MELVO_SERVICE_OVERRIDE", fake.base_url());
    return std::make_unique<Process>(built_program("src/app/melvo-headless"),
                                     std::vector<std::string>{}, env);
  }
  std::string log() const { return read_file(appdata / "Melvo/logs/melvo.log"); }
};

}  // namespace melvo::test
