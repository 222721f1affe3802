#pragma once
// The page's side of the IPC bridge, installed as a user script at document start in the main
// frame of the app's own origin.
#include <string_view>

namespace melvo::platform::gtk {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandler = "melvo";

// Installs window.__MELVO_HOST__: invoke(cmd, args), listen(event, handler) and the six window
// calls, each a Promise. A failed call rejects with the host's message text as a plain string.
// Messages travel as JSON text: {"kind":"invoke","cmd":...,"args":{...}} or
// {"kind":"window","op":...}; answers are {"ok":true,"value":...} or {"ok":false,"error":"..."}.
extern const std::string_view kBridgeScript;

// The body of the function the host calls to deliver an event: its arguments `event` (the name)
// and `payload` (the payload as JSON text) arrive as values, never spliced into script text.
extern const std::string_view kDeliverEventBody;

}  // namespace melvo::platform::gtk
