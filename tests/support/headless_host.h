#pragma once
// melvo-headless in a data folder and runtime folder of its own, as the tests start it.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo::test {

struct HeadlessHost {
  TempDir appdata;
  TempDir runtime;
  std::map<std::string, std::optional<std::string>> extra_env;

  std::unique_ptr<Process> start() const {
    auto env = extra_env;
    env["APPDATA"] = appdata.path().string();
    env["XDG_RUNTIME_DIR"] = runtime.path().string();
    return std::make_unique<Process>(built_program("src/app/melvo-headless"), std::vector<std::string>{}, env);
  }
  std::string log() const { return read_file(appdata / "Melvo/logs/melvo.log"); }
};

}  // namespace melvo::test
