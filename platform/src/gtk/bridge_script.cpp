#include "gtk/bridge_script.hpp"

namespace vantorel::platform::gtk {

namespace {
constexpr std::string_view kTemplate = R"JS((function () {
  "use strict";
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorel;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "vantorel")) return;
  var key = "@KEY@";
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var nonce = new Uint32Array(2);
  crypto.getRandomValues(nonce);
  // Ids are unique per page load, so a late answer meant for the previous
  // page can never resolve a call of the next one.
  var prefix = nonce[0].toString(36) + nonce[1].toString(36) + ":";
  var next = 0;
  var pending = new Map();
  var listeners = new Map();
  var nextListener = 0;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = prefix + (++next);
      var text;
      try {
        text = stringify({ key: key, id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, [resolve, reject]);
      post(text);
    });
  }

  // Listening goes through the event component, so it is subject to the same
  // grants as every other component call. The handler is in place before the
  // registration is sent: an event queued right behind the answer still finds it.
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    var name = String(event);
    var set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Map()));
    var id = ++nextListener;
    set.set(id, handler);
    return invoke("plugin:event|listen", { event: name, handler: id }).then(
      function (eventId) {
        return function unlisten() {
          set.delete(id);
          return invoke("plugin:event|unlisten", { event: name, eventId: eventId });
        };
      },
      function (err) {
        set.delete(id);
        throw err;
      });
  }

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var m = batch[i];
      if (m.r !== undefined) {
        var p = pending.get(m.r);
        if (p) {
          pending.delete(m.r);
          p[m.ok ? 0 : 1](m.v);
        }
        continue;
      }
      var set = listeners.get(m.e);
      if (!set) continue;
      var ev = { event: m.e, payload: m.p };
      set.forEach(function (h) {
        try {
          h(ev);
        } catch (err) {
          setTimeout(function () { throw err; });
        }
      });
    }
  }

  Object.defineProperty(window, "vantorel", { value: Object.freeze({ invoke: invoke, listen: listen }) });
  Object.defineProperty(window, "@DELIVER@", { value: deliver });
})();
)JS";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}
}  // namespace

std::string bridge_script(std::string_view call_key) {
  std::string s(kTemplate);
  replace_all(s, "@KEY@", call_key);
  replace_all(s, "@DELIVER@", kDeliverFunction);
  return s;
}

}  // namespace vantorel::platform::gtk
