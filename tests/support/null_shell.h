#pragma once
// A shell with no window for tests that call commands directly: posted work runs at once, events
// and window requests go nowhere, dialogs answer "cancelled".
#include "platform/dialogs/dialogs.h"
#include "platform/shell/shell.h"

namespace melvo::test {

class NullShell final : public platform::Shell {
 public:
  void post(std::function<void()> fn) override { fn(); }
  void emit(std::string_view, const nlohmann::json&) override {}
  void show_main_window() override {}
  void exit(int) override {}
  platform::Dialogs& dialogs() override { return dialogs_; }
  platform::NullDialogs dialogs_;
};

}  // namespace melvo::test
