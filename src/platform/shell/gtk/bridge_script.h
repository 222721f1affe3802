#pragma once
// The page's side of the IPC bridge, installed as a user script at document start in the main
// frame of the app's own origin.
//
// The message handler itself is reachable from every frame of the page (WebKit offers it to all
// of them), so each window gives its bridge a random token that only the main frame's script
// holds, in a closure: a message without it did not come through the bridge and is not answered.
#include <string>
#include <string_view>

namespace melvo::platform::gtk {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandler = "melvo";

// Installs window.__MELVO_HOST__: invoke(cmd, args), listen(event, handler) and the six window
// calls, each a Promise. A failed call rejects with the host's message text as a plain string.
// Messages travel as JSON text: {"kind":"invoke","cmd":...,"args":{...}} or
// {"kind":"window","op":...}, each with "bridge": `token`; answers are {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. `token` is 32 lower-case hex digits.
std::string bridge_script(std::string_view token);

// A fresh token from the system's random source.
std::string new_bridge_token();

// The body of the function the host calls to deliver an event: its arguments `event` (the name)
// and `payload` (the payload as JSON text) arrive as values, never spliced into script text.
extern const std::string_view kDeliverEventBody;

}  // namespace melvo::platform::gtk
