// "event": the page's listeners and the page's own events.
#include <fmt/core.h>

#include <atomic>

#include "app/app.hpp"
#include "components/builtins.hpp"
#include "components/call_args.hpp"
#include "components/command_table.hpp"

namespace vantorel::platform::components {

namespace {

// Accepts a non-empty name made only of characters isalnum accepts and -, /, : and _; "app:ready"
// passes, while "ready!" and the empty name fail.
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

  // Dispatch goes through on_event instead of CommandTable::answer, so the event name is read and
  // checked once before any command's own arguments.
  bool handle(const std::string& command, PageCall& call, const AppHandle& app) override {
    const Handler* handler = commands().find(command);
    if (!handler) return false;
    call.responder.answer(on_event(*handler, CallArgs(command, call.args), app));
    return true;
  }

 private:
  // Each command's own arguments follow the event name.
  using Handler = Result<json> (EventComponent::*)(const std::string& event, const CallArgs&, const AppHandle&);

  static const CommandTable<Handler>& commands() {
    static const CommandTable<Handler> t = {
        {"listen", &EventComponent::listen},
        {"unlisten", &EventComponent::unlisten},
        {"emit", &EventComponent::emit},
        {"emit_to", &EventComponent::emit_to},
    };
    return t;
  }

  Result<json> on_event(Handler handler, const CallArgs& args, const AppHandle& app) {
    auto event = args.string("event");
    if (!event) return fail(event.error());
    if (!valid_event_name(*event)) return fail(std::string(kBadEventName));
    return (this->*handler)(*event, args, app);
  }

  // Every event goes to every page, whose bridge hands it to the handlers
  // it holds itself: nothing of a listener needs keeping here.
  Result<json> listen(const std::string&, const CallArgs& args, const AppHandle&) {
    auto handler = args.rid("handler");
    if (!handler) return fail(handler.error());
    // Ids increase from 1 and only name the listener to the page; the handler id is checked for
    // type but nothing of it is stored.
    return json(next_.fetch_add(1));
  }
  Result<json> unlisten(const std::string&, const CallArgs& args, const AppHandle&) {
    // Only checks that eventId is a resource id; with no listener stored here there is nothing to
    // remove.
    auto id = args.rid("eventId");
    if (!id) return fail(id.error());
    return json(nullptr);
  }
  // Every page hears every event; the system has one window.
  Result<json> emit(const std::string& event, const CallArgs& args, const AppHandle& app) {
    // Emits through a copy of the handle; the payload is the args member as sent, and null when
    // the page left it out.
    AppHandle(app).emit(event, args.value("payload"));
    return json(nullptr);
  }
  Result<json> emit_to(const std::string& event, const CallArgs& args, const AppHandle& app) {
    // The target must be a valid string but is otherwise unused: the event then goes to every page
    // exactly as emit sends it.
    auto target = args.string("target");
    if (!target) return fail(target.error());
    return emit(event, args, app);
  }

  // Atomic, so concurrent listen calls never share an id.
  std::atomic<std::uint32_t> next_ = 1;
};

}  // namespace

ComponentPtr make_event_component() { return std::make_unique<EventComponent>(); }

}  // namespace vantorel::platform::components
