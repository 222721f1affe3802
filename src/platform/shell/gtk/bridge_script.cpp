/*
 * Builds the JavaScript that joins the page to the host, and the random token that marks its
 * messages. A new token is put into the script template, and every call the script sends then
 * carries it. Events go the other way: the delivery body looks up a function the script has left
 * on the window under a shared symbol, so the two pieces of script must agree on that symbol.
 */
#include "platform/shell/gtk/bridge_script.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace melvo::platform::gtk {

namespace {

constexpr std::string_view kTokenMark = "@@TOKEN@@";

// Each listener is stored under a fresh object key, so one handler registered twice runs twice and
// each unlisten removes only its own entry. Delivery walks a copy of the set, so handlers may add
// or remove listeners while it runs.
constexpr std::string_view kBridgeTemplate = R"js((() => {
  'use strict';
  const token = '@@TOKEN@@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.melvo;
  if (!channel || window.__MELVO_HOST__) return;
  // Taken now, before any page script runs, so a page script cannot swap it later.
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const send = (message) => {
    let text;
    try {
      text = stringify(Object.assign({ bridge: token }, message));
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(text).then(
      (answer) => {
        const reply = parse(answer);
        if (reply.ok) return reply.value;
        throw String(reply.error);
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  };
  const windowCall = (op) => () => send({ kind: 'window', op });

  const listeners = new Map();
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen: handler is not a function');
    const name = String(event);
    const key = {};
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(key, handler);
    const unlisten = () => {
      const set = listeners.get(name);
      if (set) set.delete(key);
    };
    return Promise.resolve(unlisten);
  };
  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    let payload;
    try {
      payload = parse(payloadText);
    } catch (e) {
      return;
    }
    for (const handler of Array.from(set.values())) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, Symbol.for('melvo.deliver'), { value: deliver });

  const host = Object.freeze({
    invoke: (cmd, args) =>
      send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    listen,
    minimize: windowCall('minimize'),
    maximize: windowCall('maximize'),
    unmaximize: windowCall('unmaximize'),
    isMaximized: windowCall('isMaximized'),
    startDragging: windowCall('startDragging'),
    toggleMaximize: windowCall('toggleMaximize'),
    show: windowCall('show'),
  });
  Object.defineProperty(window, '__MELVO_HOST__', { value: host, enumerable: true });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeTemplate);
  // Only the first mark is replaced, so the template must hold exactly one; without any, replace
  // would throw std::out_of_range. The token lands inside a single-quoted literal unescaped, which
  // hex digits allow.
  script.replace(script.find(kTokenMark), kTokenMark.size(), token);
  return script;
}

std::string new_bridge_token() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // A call may be interrupted by a signal or return fewer bytes than asked, so each round
    // requests only the rest.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      std::abort();  // no random source: a broken system, not bad input
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7", and 16 bytes give 32 digits.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Does nothing in a document where the bridge was not installed.
const std::string_view kDeliverEventBody =
    "const deliver = window[Symbol.for('melvo.deliver')];\n"
    "if (typeof deliver === 'function') deliver(event, payload);\n";

}  // namespace melvo::platform::gtk
