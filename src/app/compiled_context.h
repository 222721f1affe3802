#pragma once
// The configuration compiled into the program: identity, the one window, the page's security
// policy and the embedded page. Nothing of it is read from a file at run time.
#include <string>
#include <string_view>

namespace melvo::app {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "澄籁 Melvo";
  double width = 1020, height = 690;
  double min_width = 780, min_height = 540;
  bool center = true;
  bool decorations = false;
  bool transparent = true;
  bool resizable = true;
};

struct CompiledContext {
  std::string product_name = "Melvo";
  std::string version = "1.0.2";
  std::string identifier = "com.melvo.music";
  std::string description = "Melvo - Windows 11 Ultra Low Memory Music Player";
  std::string package_name = "melvo";
  WindowConfig window;
  // Sent as a response header with every page asset.
  std::string content_security_policy;
  std::string origin = "melvo://app";
};

// Builds the context and checks the embedded page is whole; an error ends start-up.
CompiledContext build_compiled_context();

}  // namespace melvo::app
