/*
 * Carries out the steps a write route takes between its first account check and its own work, and
 * answers every refusal on the response writer itself. Enter takes a slot without waiting,
 * ReadBody reads the body under the body window, and Recheck runs the authorize callback again and
 * compares the account. Each returns nothing once the request is refused, so the route only has to
 * return.
 */
#include "net/write_gate.hpp"

#include <utility>

#include "net/respond.hpp"

namespace murlow::net {
namespace {

void refuse(ResponseWriter& w, const Refusal& refusal) {
  Error(w, refusal.Message, refusal.Status);
}

// The request as the account check sees it, but ending with `scope`. The body has been read:
// the copy has none.
core::Result<Request> withScope(const Request& r, core::Scope scope) {
  auto copy = Request::New(std::move(scope), r.Method(), r.Target(), r.Header());
  if (!copy) return copy.error();
  copy->SetRemoteAddr(r.RemoteAddr());
  copy->SetProtoMinor(r.ProtoMinor());
  return copy;
}

}  // namespace

WriteGate::WriteGate(WriteGateConfig config, Authorize authorize)
    : config_(std::move(config)), authorize_(std::move(authorize)), slots_(config_.Slots) {}

std::optional<core::TokenPool::Token> WriteGate::Enter(ResponseWriter& w) {
  // TryTake never waits. With all Slots taken, the caller gets nothing and the client gets Busy
  // with Retry-After.
  auto slot = slots_.TryTake();
  if (!slot) {
    w.Header().Set("Retry-After", config_.RetryAfter);
    refuse(w, config_.Busy);
  }
  return slot;
}

Task<std::optional<std::string>> WriteGate::ReadBody(ResponseWriter& w, Request& r,
                                                     std::size_t limit) {
  // Bounds this request's body only: the next request of the connection starts without it.
  r.SetReadDeadline(Request::Clock::now() + config_.BodyWindow);
  auto body = co_await r.ReadBody(limit);
  if (body) co_return std::move(*body);
  // Only ErrBodyTooLarge is answered as too large; any other read failure is answered as
  // BodyIncomplete.
  refuse(w, body.error().Is(ErrBodyTooLarge) ? config_.BodyTooLarge : config_.BodyIncomplete);
  co_return std::nullopt;
}

Task<std::optional<core::Scope>> WriteGate::Recheck(ResponseWriter& w, Request& r,
                                                    std::string_view account) {
  std::optional<std::string> again;
  core::Scope scope = r.Scope();
  if (config_.CheckWindow) {
    scope = r.Scope().WithTimeout(*config_.CheckWindow);
    // The callback sees a copy of the request bound to the shorter scope. A copy that cannot be
    // built is answered as Cancelled.
    auto bounded = withScope(r, scope);
    if (!bounded) {
      refuse(w, config_.Cancelled);
      co_return std::nullopt;
    }
    again = co_await authorize_(w, *bounded, true);
  } else {
    again = co_await authorize_(w, r, true);
  }
  // When the callback yields no account, Recheck ends without writing a refusal of its own.
  if (!again) co_return std::nullopt;
  if (*again != account) {
    refuse(w, config_.AccountChanged);
    co_return std::nullopt;
  }
  // A check can finish just as the window ends. The returned scope is the bounded one, so the
  // write must also finish within CheckWindow.
  if (config_.CheckWindow && scope.Done()) {
    refuse(w, config_.Cancelled);
    co_return std::nullopt;
  }
  co_return scope;
}

}  // namespace murlow::net
