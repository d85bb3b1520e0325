// "event": the page's listeners and the page's own events.
#include <fmt/core.h>

#include <atomic>

#include "app/app.hpp"
#include "components/builtins.hpp"
#include "components/call_args.hpp"

namespace vantorel::platform::components {

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

class EventComponent final : public Component {
 public:
  std::string name() const override { return "event"; }

  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
    const Responder& r = call.responder;
    CallArgs args(command, call.args);
    auto event = args.string("event");
    if (!event) return r.reject(event.error()), true;
    if (!valid_event_name(*event)) return r.reject(std::string(kBadEventName)), true;
    // Every event goes to every page, whose bridge hands it to the handlers
    // it holds itself: nothing of a listener needs keeping here.
    if (command == "listen") {
      auto handler = args.rid("handler");
      if (!handler) return r.reject(handler.error()), true;
      return r.resolve(next_.fetch_add(1)), true;
    }
    if (command == "unlisten") {
      auto id = args.rid("eventId");
      if (!id) return r.reject(id.error()), true;
      return r.resolve(nullptr), true;
    }
    if (command == "emit_to") {
      auto target = args.string("target");
      if (!target) return r.reject(target.error()), true;
    }
    // Every page hears every event; the system has one window.
    AppHandle(app).emit(*event, args.value("payload"));
    return r.resolve(nullptr), true;
  }

 private:
  std::atomic<std::uint32_t> next_ = 1;
};

}  // namespace

ComponentPtr make_event_component() { return std::make_unique<EventComponent>(); }

}  // namespace vantorel::platform::components
