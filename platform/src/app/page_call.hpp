#pragma once
// One call of the page: what it asks for and the means to answer it.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vantorel::platform {

// Answers a page call exactly once, from any thread. Copies share the one
// answer: the first resolve/reject wins, later ones are ignored. Dropping
// every copy unanswered leaves the page's call pending.
class Responder {
 public:
  using Deliver = std::function<void(Result<json>)>;
  // Takes a value already written as JSON text as it is, for deliverers that
  // write text anyway (the window, the harness).
  using DeliverText = std::function<void(JsonText)>;

  Responder() = default;
  explicit Responder(Deliver deliver, DeliverText deliver_text = {});

  // True for the call that delivered the answer.
  bool answer(Result<json> reply) const;
  // Goes to the text deliverer unchanged; without one the text is read back
  // into a tree for `deliver`.
  bool answer_text(Result<JsonText> reply) const;
  bool resolve(json value) const { return answer(std::move(value)); }
  bool reject(std::string text) const { return answer(fail(std::move(text))); }
  bool answered() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State {
    Deliver deliver;
    DeliverText deliver_text;
    std::atomic<bool> done{false};
  };
  // The state's deliverers, taken out once: empty for every later answer.
  std::optional<std::pair<Deliver, DeliverText>> take() const;

  std::shared_ptr<State> state_;
};

struct PageCall {
  std::string command;
  json args;                 // normally an object; anything else has no members
  std::string window_label;  // the calling window, "main"
  std::string origin;        // the page's origin, "http://localhost:1420"
  Responder responder;
};

}  // namespace vantorel::platform
