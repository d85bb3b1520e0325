#include "app/page_call.hpp"

namespace vantorel::platform {

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

bool Responder::answer(Result<json> reply) const {
  if (!state_ || state_->done.exchange(true)) return false;
  // Let go of what the deliverer holds once it has run.
  Deliver deliver = std::move(state_->deliver);
  if (deliver) deliver(std::move(reply));
  return true;
}

bool Responder::answered() const { return state_ && state_->done.load(); }

}  // namespace vantorel::platform
