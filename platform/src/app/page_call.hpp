#pragma once
// One call of the page: what it asks for and the means to answer it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vantorel::platform {

// Answers a page call exactly once, from any thread. Copies share the one
// answer: the first resolve/reject wins, later ones are ignored. Dropping
// every copy unanswered leaves the page's call pending.
class Responder {
 public:
  using Deliver = std::function<void(Result<json>)>;

  Responder() = default;
  explicit Responder(Deliver deliver);

  // True for the call that delivered the answer.
  bool answer(Result<json> reply) const;
  bool resolve(json value) const { return answer(std::move(value)); }
  bool reject(std::string text) const { return answer(fail(std::move(text))); }
  bool answered() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> done{false};
  };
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
