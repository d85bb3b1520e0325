/*
 * Lets any copy of a Responder deliver one answer: the first caller flips the shared done flag
 * atomically and takes the deliverers out, and every later call gets false.
 */
#include "app/page_call.hpp"

namespace vantorel::platform {

Responder::Responder(Deliver deliver, DeliverText deliver_text) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->deliver_text = std::move(deliver_text);
}

std::optional<std::pair<Responder::Deliver, Responder::DeliverText>> Responder::take() const {
  // exchange returns the previous value, so only one thread sees false and goes on; a
  // default-constructed Responder has no state and never answers.
  if (!state_ || state_->done.exchange(true)) return std::nullopt;
  // Let go of what the deliverers hold once they have run.
  return std::pair(std::move(state_->deliver), std::move(state_->deliver_text));
}

bool Responder::answer(Result<json> reply) const {
  auto d = take();
  if (!d) return false;
  // A missing deliverer still counts as answered.
  if (d->first) d->first(std::move(reply));
  return true;
}

bool Responder::answer_text(Result<JsonText> reply) const {
  auto d = take();
  if (!d) return false;
  auto& [deliver, deliver_text] = *d;
  // Success text goes unchanged to the text deliverer; an error goes to deliver; text without a
  // text deliverer is parsed back, and unparseable text becomes the error "the answer is not valid
  // JSON".
  if (reply && deliver_text) {
    deliver_text(std::move(*reply));
  } else if (!reply && deliver) {
    deliver(fail(std::move(reply.error())));
  } else if (deliver) {
    json value = json::parse(reply->str(), nullptr, false);
    if (value.is_discarded())
      deliver(fail(std::string("the answer is not valid JSON")));
    else
      deliver(std::move(value));
  }
  return true;
}

bool Responder::answered() const { return state_ && state_->done.load(); }

}  // namespace vantorel::platform
