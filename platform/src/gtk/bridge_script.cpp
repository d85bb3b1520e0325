/*
 * Builds the page bridge by filling one JavaScript template with the origin guard, the call key,
 * the delivery function's name and the text for undeliverable answers. local_origin_guard gives
 * the origin test that both the bridge and every delivery script start with, so both run in the
 * same documents. The injected script posts each call as hand-joined JSON text and keeps its
 * resolve and reject pair under an id for this page load. The native side answers by running the
 * delivery function with a batch: items with "r" settle a pending call, and the others go to the
 * listeners of their event name.
 */
#include "gtk/bridge_script.hpp"

#include <fmt/core.h>

#include "base/json.hpp"

namespace vantorel::platform::gtk {

namespace {
// The key is only ever joined into the envelope text with string
// concatenation of primitives: no object that holds it reaches JSON.stringify,
// a prototype, a getter or a collection the page could have replaced.
constexpr std::string_view kTemplate = R"JS((function () {
  "use strict";
  if (!(@LOCAL@)) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorel;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "vantorel")) return;
  var key = "@KEY@";
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var toText = String;
  var nonce = new Uint32Array(2);
  crypto.getRandomValues(nonce);
  // Ids are unique per page load, so a late answer meant for the previous
  // page can never resolve a call of the next one.
  var prefix = nonce[0].toString(36) + nonce[1].toString(36) + ":";
  var next = 0;
  var pending = Object.create(null);
  var listeners = new Map();
  var nextListener = 0;

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = prefix + (++next);
      var text;
      try {
        var name = stringify(toText(cmd));
        var body = args === undefined ? "{}" : stringify(args);
        if (typeof body !== "string") body = "{}";
        text = '{"key":"' + key + '","id":"' + id + '","cmd":' + name + ',"args":' + body + "}";
      } catch (e) {
        reject(toText(e));
        return;
      }
      pending[id] = [resolve, reject];
      post(text);
    });
  }

  // Listening goes through the event component, so it is subject to the same
  // grants as every other component call. The handler is in place before the
  // registration is sent: an event queued right behind the answer still finds it.
  function listen(event, handler) {
    if (typeof handler !== "function") return PromiseCtor.reject("handler must be a function");
    var name = toText(event);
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

  // Answers go only to the document that made the call, and a document
  // shown again from the back-forward cache counts as a new one: the calls
  // it made before it left are rejected here, once, instead of waiting for
  // answers that went nowhere.
  window.addEventListener("pageshow", function (e) {
    if (!e.persisted) return;
    var gone = pending;
    pending = Object.create(null);
    for (var id in gone) gone[id][1](@UNDELIVERABLE@);
  });

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var m = batch[i];
      if (m.r !== undefined) {
        var p = pending[m.r];
        if (p) {
          delete pending[m.r];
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

// The search restarts just past the inserted text, so text that itself holds `from` is not scanned
// again. For example, s "@K@@K@" with to "x" becomes "x@K@", the next search starts at 1, and the
// result is "xx".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}
}  // namespace

std::string local_origin_guard(const std::vector<std::string>& local_origins) {
  // location and its origin are unforgeable: no page script can make another
  // origin pass this test.
  std::string test;
  for (const auto& o : local_origins) {
    if (!test.empty()) test += "||";
    test += "location.origin===" + json(o).dump();
  }
  return test.empty() ? "false" : test;
}

// The call key is pasted raw between the template's double quotes, so it must hold no quote or
// backslash; hex text holds neither. The undeliverable text is JSON-encoded, so it lands as a JS
// string literal that the pageshow handler passes to each reject.
std::string bridge_script(std::string_view call_key, const std::vector<std::string>& local_origins) {
  std::string s(kTemplate);
  replace_all(s, "@LOCAL@", local_origin_guard(local_origins));
  replace_all(s, "@KEY@", call_key);
  replace_all(s, "@DELIVER@", kDeliverFunction);
  replace_all(s, "@UNDELIVERABLE@", json(std::string(kUndeliverableAnswer)).dump());
  return s;
}

// In the fmt text, {0} is the delivery function's name, {1} the origin guard, and doubled braces
// are literal braces. The result reads
// if(guard)(function(b){try{window.NAME&&window.NAME(b)}catch(e){}})([ and the caller appends the
// items and "]);". The window.NAME&& test makes the script do nothing in a document where the
// bridge defined no delivery function.
std::string delivery_prefix(const std::vector<std::string>& local_origins) {
  // The batch is built outside the try: a batch that cannot be built fails
  // the script before anything of it ran, so it can be sent again item by
  // item; what a page's handler throws fails nothing.
  return fmt::format("if({1})(function(b){{try{{window.{0}&&window.{0}(b)}}catch(e){{}}}})([", kDeliverFunction,
                     local_origin_guard(local_origins));
}

}  // namespace vantorel::platform::gtk
