#pragma once
// Races over the channel kinds of infra/async.hpp: the coroutine operators
// (`a || b` ends with the first to finish and cancels the other, `a && b`
// waits for both) and the race-safe waits built on them.
//
// The operators are Asio's, behind a check that the race runs on a strand
// (infra/race_check.hpp): they are defined here, in the agent's namespace,
// and Asio's own are never brought in with a using-directive.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "infra/async.hpp"
#include "infra/race_check.hpp"

namespace vantorel {

namespace detail {
// Starts `race` once the executor it runs on has passed the check.
template <class R, class E>
awaitable<R, E> checked_race(awaitable<R, E> race) {
  check_race_executor(co_await asio::this_coro::executor);
  co_return co_await std::move(race);
}
}  // namespace detail

// `a || b`: the first of the two to finish; the other is cancelled.
template <class T, class U, class E>
auto operator||(awaitable<T, E> a, awaitable<U, E> b) {
  return detail::checked_race(asio::experimental::awaitable_operators::operator||(std::move(a), std::move(b)));
}

// `a && b`: both, side by side; the first failure cancels the other.
template <class T, class U, class E>
auto operator&&(awaitable<T, E> a, awaitable<U, E> b) {
  return detail::checked_race(asio::experimental::awaitable_operators::operator&&(std::move(a), std::move(b)));
}

// ---------------------------------------------------------------------------
// Race-safe waits on watches.
//
// changed() marks the change seen as it returns, so racing it with `||`
// loses the change whenever the other branch wins at the same moment. The
// waits below never mark anything seen: they return once a change is
// pending, and the caller takes the one it acts on with take_change(), in
// its own coroutine, so a change nobody acted on stays pending. A receiver
// whose sender is gone counts as changed for good.

// True when `rx` has a change it has not looked at, or its sender is gone.
template <class Receiver>
bool change_pending(const Receiver& rx) {
  return rx.has_changed() || rx.is_closed();
}

// Takes a pending change of `rx` (marks it seen); false when none was pending.
template <class Receiver>
bool take_change(Receiver& rx) {
  if (rx.has_changed()) {
    rx.borrow_and_update();
    return true;
  }
  return rx.is_closed();
}

// Waits until one of `rx` has a pending change. Marks nothing seen.
template <class... Receivers>
awaitable<void> until_change(Receivers&... rx) {
  static_assert(sizeof...(rx) > 0);
  if ((change_pending(rx) || ...)) co_return;
  if constexpr (sizeof...(rx) == 1) {
    co_await (rx.wait_for_change(), ...);
  } else {
    co_await (... || rx.wait_for_change());
  }
}

namespace detail {
template <class T>
awaitable<std::optional<T>> wrap_optional(awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
inline awaitable<std::optional<bool>> wrap_optional(awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}
}  // namespace detail

// Runs `op` unless one of `rx` has (or gets) a pending change first; then
// `op` is cancelled. The value of `op` whenever it ended, also when a change
// came at the same moment, so nothing `op` took is lost; none when it was
// cancelled. (For a void `op`: true when it ended.) Marks nothing seen.
// Like every race, it runs on a strand (or a one-thread executor): its two
// branches must never finish on two threads while the race is being set up.
template <class T, class... Receivers>
awaitable<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> unless_change(awaitable<T> op,
                                                                                       Receivers&... rx) {
  if ((change_pending(rx) || ...)) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, wait_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::wrap_optional(std::move(op)), asio::deferred),
          asio::co_spawn(ex, until_change(rx...), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)wait_error;
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  co_return value;  // none when `op` was cancelled before it ended
}

namespace detail {
inline awaitable<bool> timer_elapsed(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}
}  // namespace detail

// Sleeps `d` unless one of `rx` has (or gets) a pending change first; true
// when the whole time passed. Marks nothing seen.
template <class... Receivers>
awaitable<bool> sleep_unless_change(std::chrono::steady_clock::duration d, Receivers&... rx) {
  auto r = co_await unless_change(detail::timer_elapsed(d), rx...);
  co_return r.value_or(false);
}

// Waits until cancelled (the branch of an `||` race that never wins by itself).
inline awaitable<void> wait_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(use_awaitable);
}

// Waits up to `d` or until the shutdown flag is raised (or its sender is
// gone). True when it ended because of the flag. The flag's value is checked
// too, so a change that arrives just as the timer wins is not lost.
inline awaitable<bool> wait_or_shutdown(Watch<bool>::Receiver& shutdown, std::chrono::steady_clock::duration d) {
  if (shutdown.borrow()) co_return true;
  const bool elapsed = co_await sleep_unless_change(d, shutdown);
  if (!elapsed && take_change(shutdown)) co_return true;
  co_return shutdown.borrow();
}

}  // namespace vantorel
