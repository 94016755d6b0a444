/*
 * Implements cancellation scopes as a tree of shared State nodes: each child keeps its parent
 * alive through a shared pointer and is listed, by raw pointer, in the parent's children. Ending a
 * State records the first error, stops its deadline timer, ends every child, sends a terminal
 * cancellation to each registered Binding and cancels the timers that Wait and Sleep park on.
 * Bindings and waiters register in the State's lists and unlink themselves when they finish, so
 * End reaches only work that is still in flight.
 */
#include "core/scope.hpp"

#include <algorithm>

namespace murlow::core {

struct Scope::State : std::enable_shared_from_this<State> {
  explicit State(Executor ex) : executor(std::move(ex)) {}
  // `parent` keeps the parent alive, so its list and the stored iterator are still valid here.
  ~State() {
    if (parent) parent->children.erase(entry);
  }

  void End(const Error& why) {
    // Only the first cause is kept; a later Cancel or deadline changes nothing.
    if (err) return;
    err = why;
    if (timer) timer->cancel();
    // Ending a child may destroy nothing here: children are kept alive by their owners.
    for (auto it = children.begin(); it != children.end();) {
      State* child = *it++;
      child->End(why);
    }
    for (Binding* b : bindings) b->signal_.emit(asio::cancellation_type::terminal);
    for (asio::steady_timer* t : waiters) t->cancel();
  }

  Executor executor;
  std::shared_ptr<State> parent;
  std::list<State*>::iterator entry;  // in parent->children
  std::list<State*> children;
  std::list<Binding*> bindings;
  std::list<asio::steady_timer*> waiters;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::unique_ptr<asio::steady_timer> timer;
};

Scope::Scope(Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

Scope Scope::Child() const {
  auto child = std::make_shared<State>(state_->executor);
  child->parent = state_;
  child->entry = state_->children.insert(state_->children.end(), child.get());
  child->deadline = state_->deadline;
  // A child of an ended scope starts out ended with the same error, without End being run on it.
  if (state_->err) child->err = state_->err;
  return Scope(std::move(child));
}

Scope Scope::WithDeadline(Clock::time_point deadline) const {
  Scope child = Child();
  auto& st = *child.state_;
  // A deadline no earlier than the inherited one adds nothing, since the child already ends no
  // later than its parent.
  if (st.err || (st.deadline && *st.deadline <= deadline)) return child;
  st.deadline = deadline;
  if (deadline <= Clock::now()) {
    st.End(ErrDeadlineExceeded);
    return child;
  }
  st.timer = std::make_unique<asio::steady_timer>(st.executor, deadline);
  // The weak pointer keeps a pending timer from holding the scope alive; an error code means End
  // cancelled the timer, so nothing more is done.
  st.timer->async_wait([weak = std::weak_ptr<State>(child.state_)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->End(ErrDeadlineExceeded);
  });
  return child;
}

Scope Scope::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Scope::Cancel() const {
  state_->End(ErrCanceled);
}
bool Scope::Done() const {
  return state_->err.has_value();
}
std::optional<Error> Scope::Err() const {
  return state_->err;
}
std::optional<Scope::Clock::time_point> Scope::Deadline() const {
  return state_->deadline;
}
const Executor& Scope::GetExecutor() const {
  return state_->executor;
}

// Bind() returns a prvalue, so the registered `this` is the caller's own object, valid until its
// destructor unlinks it.
Scope::Binding::Binding(std::shared_ptr<State> state) : state_(std::move(state)) {
  entry_ = state_->bindings.insert(state_->bindings.end(), this);
}

Scope::Binding::~Binding() {
  state_->bindings.erase(entry_);
}

Task<void> Scope::Wait() const {
  return wait(state_);
}

Task<void> Scope::wait(std::shared_ptr<State> state) {
  // Otherwise a timer that never expires is parked in `waiters` until End cancels it.
  if (state->err) co_return;
  asio::steady_timer timer(state->executor, asio::steady_timer::time_point::max());
  auto entry = state->waiters.insert(state->waiters.end(), &timer);
  co_await timer.async_wait(kAwaitTuple);
  state->waiters.erase(entry);
}

Task<Result<void>> Scope::Sleep(Clock::duration d) const {
  return sleep(state_, d);
}

Task<Result<void>> Scope::sleep(std::shared_ptr<State> state, Clock::duration d) {
  if (state->err) co_return *state->err;
  asio::steady_timer timer(state->executor, d);
  auto entry = state->waiters.insert(state->waiters.end(), &timer);
  auto [ec] = co_await timer.async_wait(kAwaitTuple);
  state->waiters.erase(entry);
  // The scope's error takes precedence over the timer's own outcome.
  if (state->err) co_return *state->err;
  if (ec) co_return ErrCanceled;  // the awaiting task itself was cancelled
  co_return Ok();
}

Error Scope::Cause(std::string_view context, const boost::system::error_code& ec) const {
  if (state_->err) return *state_->err;
  return Errorf("{}: {}", context, ec.message());
}

}  // namespace murlow::core
