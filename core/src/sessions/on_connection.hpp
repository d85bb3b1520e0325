#pragma once
// The frame of every operation on a registered connection: the task waits
// for the connection's lock suspended, so calls queued behind a busy or
// frozen connection hold no pool thread; the guard then travels into the
// one blocking job that does the work, and is released there.
#include <memory>
#include <type_traits>
#include <utility>

#include "base/runtime.hpp"
#include "sessions/manager.hpp"

namespace vantorel::sessions {

// Runs fn(SshSession&) -> Result<..> or Status on the blocking pool while
// the connection is locked. "Poison" for a poisoned connection and the
// broken mark's text for a connection whose transport has failed, both
// without a round trip. A failure of the transport during fn sets that mark.
template <class F, class R = std::invoke_result_t<F&, SshSession&>>
Task<R> on_connection(SharedSession cell, F fn) {
  auto locked = co_await cell->lock_unpoisoned_async();
  if (!locked) co_return fail(locked.error());
  if (const auto& broken = cell->broken(*locked)) co_return fail(*broken);
  // The pool takes copyable jobs; the guard travels boxed. A job that never
  // runs releases it with the box.
  auto box = std::make_shared<std::optional<SessionCell::Guard>>(std::move(*locked));
  // A named job: see blocking() (base/runtime.hpp).
  auto job = [cell, box, fn = std::move(fn)]() mutable -> R {
    // Moved onto this thread's stack, so a fault unwinding here poisons it.
    SessionCell::Guard guard = std::move(**box);
    box->reset();
    SshSession& s = *guard;
    libssh2::ConnectionInUse in_use(s.session);
    R r = fn(s);
    if (!r && s.session.transport_failed()) cell->mark_broken(guard, r.error());
    return r;
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace vantorel::sessions
