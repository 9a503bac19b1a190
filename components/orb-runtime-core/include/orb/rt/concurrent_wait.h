// Waiting on several things at once. Every concurrent wait of the service has one
// of four shapes:
//
// - join: run all members and end when all have ended; gives every result.
// - try_join: members give tl::expected values; the first failure ends the wait at
//   once with that failure and the other members are cancelled; when all succeed,
//   their values come back together.
// - select_biased: the first member to finish ends the wait and the others are
//   cancelled; when several have finished by the time the wait resumes, the earliest
//   in the list wins, so a cancellation token listed first beats a frame that is
//   ready at the same moment.
// - select_fair: the same, but among members finished together the winner is picked
//   from a random starting point, so no member can starve the others.
//
// Members start in list order on the calling coroutine's executor, which must run one
// handler at a time (a strand, or an io_context run by one thread), as every task of
// rt::spawn does. A cancelled member ends at its next suspension point; the wait
// returns only after every member has ended, so members may borrow the caller's
// locals. Cancelling the waiting task cancels every member. A member that throws
// makes the wait rethrow, unless a select already has a winner.
//
// Void members give std::monostate.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <tl/expected.hpp>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"

namespace orb::rt {

namespace detail {

namespace asio = boost::asio;

template <class T>
struct WaitValue {
  using type = T;
};
template <>
struct WaitValue<void> {
  using type = std::monostate;
};
template <class T>
using wait_value_t = typename WaitValue<T>::type;

// Every member result travels as an optional, so that results of types without a
// default value pass through the group, which default-constructs the result of a
// member that ended by throwing.
template <class T>
asio::awaitable<std::optional<wait_value_t<T>>> wait_member(asio::awaitable<T> member) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(member);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(member);
  }
}

template <class V>
struct MemberOutcome {
  std::exception_ptr error;
  std::optional<V> value;
};

template <class... V>
struct GroupOutcome {
  std::array<std::size_t, sizeof...(V)> order;  // member indexes in the order they ended
  std::tuple<MemberOutcome<V>...> members;
};

template <class... V, class Completion, std::size_t... I>
GroupOutcome<V...> group_outcome(Completion&& completion, std::index_sequence<I...>) {
  return GroupOutcome<V...>{std::get<0>(completion),
                            {MemberOutcome<V>{std::get<1 + 2 * I>(completion),
                                              std::move(std::get<2 + 2 * I>(completion))}...}};
}

template <class Condition, class... T>
asio::awaitable<GroupOutcome<wait_value_t<T>...>> run_group(Condition condition,
                                                            asio::awaitable<T>... members) {
  auto executor = co_await asio::this_coro::executor;
  auto completion =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, wait_member(std::move(members)), asio::deferred)...)
          .async_wait(condition, asio::deferred);
  co_return group_outcome<wait_value_t<T>...>(std::move(completion),
                                              std::index_sequence_for<T...>{});
}

// Calls `action(std::integral_constant<std::size_t, I>)` for the member at `index`.
template <std::size_t N, class Action>
void with_member_index(std::size_t index, Action&& action) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? action(std::integral_constant<std::size_t, I>{}) : void()), ...);
  }
  (std::make_index_sequence<N>{});
}

template <class... V>
void rethrow_first_error(const GroupOutcome<V...>& outcome) {
  for (std::size_t index : outcome.order) {
    std::exception_ptr error;
    with_member_index<sizeof...(V)>(
        index, [&](auto i) { error = std::get<i.value>(outcome.members).error; });
    if (error) std::rethrow_exception(error);
  }
}

template <class... V>
bool member_has_value(const GroupOutcome<V...>& outcome, std::size_t index) {
  bool present = false;
  with_member_index<sizeof...(V)>(
      index, [&](auto i) { present = std::get<i.value>(outcome.members).value.has_value(); });
  return present;
}

template <class... V>
std::variant<V...> take_member(GroupOutcome<V...>& outcome, std::size_t index) {
  std::optional<std::variant<V...>> taken;
  with_member_index<sizeof...(V)>(index, [&](auto i) {
    taken.emplace(std::in_place_index<i.value>,
                  std::move(*std::get<i.value>(outcome.members).value));
  });
  return std::move(*taken);
}

// The winner of a select: the first member with a result, scanning the list from
// `start` and wrapping around.
template <class... V>
std::variant<V...> select_winner(GroupOutcome<V...>& outcome, std::size_t start) {
  constexpr std::size_t kCount = sizeof...(V);
  for (std::size_t step = 0; step < kCount; ++step) {
    const std::size_t index = (start + step) % kCount;
    if (member_has_value(outcome, index)) return take_member(outcome, index);
  }
  rethrow_first_error(outcome);
  // Every member ends with a result or an exception, so this is never reached.
  throw std::logic_error("a concurrent wait ended without a result");
}

std::size_t random_start(std::size_t count);

template <class T>
struct ExpectedTraits;
template <class T, class E>
struct ExpectedTraits<tl::expected<T, E>> {
  using value = wait_value_t<T>;
  using error = E;
};

// Ends a try-join at the first member that failed or threw.
struct FirstFailure {
  template <class V>
  asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                       const std::optional<V>& value) const {
    if (error || !value || !value->has_value()) return asio::cancellation_type::terminal;
    return asio::cancellation_type::none;
  }
};

template <class... T>
using try_join_result_t =
    tl::expected<std::tuple<typename ExpectedTraits<T>::value...>,
                 typename ExpectedTraits<std::tuple_element_t<0, std::tuple<T...>>>::error>;

template <class T, class E>
wait_value_t<T> expected_value(tl::expected<T, E>&& result) {
  if constexpr (std::is_void_v<T>) {
    return std::monostate{};
  } else {
    return std::move(*result);
  }
}

// The index of the first of the group's first `N` members that gave true.
template <std::size_t N, class... V>
std::optional<std::size_t> first_true_member(const GroupOutcome<V...>& outcome) {
  std::optional<std::size_t> fired;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((!fired && std::get<I>(outcome.members).value && *std::get<I>(outcome.members).value
          ? void(fired = I)
          : void()),
     ...);
  }
  (std::make_index_sequence<N>{});
  return fired;
}

}  // namespace detail

template <class... T>
boost::asio::awaitable<std::tuple<detail::wait_value_t<T>...>> join(
    boost::asio::awaitable<T>... members) {
  auto outcome =
      co_await detail::run_group(boost::asio::experimental::wait_for_all(), std::move(members)...);
  detail::rethrow_first_error(outcome);
  co_return std::apply([](auto&... member) { return std::make_tuple(std::move(*member.value)...); },
                       outcome.members);
}

template <class... T>
boost::asio::awaitable<detail::try_join_result_t<T...>> try_join(
    boost::asio::awaitable<T>... members) {
  using E = typename detail::try_join_result_t<T...>::error_type;
  auto outcome = co_await detail::run_group(detail::FirstFailure{}, std::move(members)...);
  // The first member to end with a failure decides; members cancelled because of it
  // end after it.
  for (std::size_t index : outcome.order) {
    std::optional<E> failure;
    std::exception_ptr error;
    detail::with_member_index<sizeof...(T)>(index, [&](auto i) {
      auto& member = std::get<i.value>(outcome.members);
      if (member.error) {
        error = member.error;
      } else if (!member.value->has_value()) {
        failure.emplace(std::move(member.value->error()));
      }
    });
    if (error) std::rethrow_exception(error);
    if (failure) co_return tl::unexpected(std::move(*failure));
  }
  co_return std::apply(
      [](auto&... member) {
        return std::make_tuple(detail::expected_value(std::move(*member.value))...);
      },
      outcome.members);
}

template <class... T>
boost::asio::awaitable<std::variant<detail::wait_value_t<T>...>> select_biased(
    boost::asio::awaitable<T>... members) {
  auto outcome =
      co_await detail::run_group(boost::asio::experimental::wait_for_one(), std::move(members)...);
  co_return detail::select_winner(outcome, 0);
}

template <class... T>
boost::asio::awaitable<std::variant<detail::wait_value_t<T>...>> select_fair(
    boost::asio::awaitable<T>... members) {
  auto outcome =
      co_await detail::run_group(boost::asio::experimental::wait_for_one(), std::move(members)...);
  co_return detail::select_winner(outcome, detail::random_start(sizeof...(T)));
}

// `operation` under a deadline on `clock`: its result, or none once the deadline has
// passed first (the operation is then cancelled). Without a deadline it simply runs.
// An operation that has finished when the deadline passes still wins; one that threw
// rethrows. The deadline's sleep ends without throwing when the operation wins, as it
// nearly always does.
template <class T>
boost::asio::awaitable<std::optional<T>> run_until(Clock& clock,
                                                   std::optional<Clock::time_point> deadline,
                                                   boost::asio::awaitable<T> operation) {
  if (!deadline) co_return co_await std::move(operation);
  auto outcome = co_await detail::run_group(boost::asio::experimental::wait_for_one(),
                                            std::move(operation),
                                            clock.sleep_until_or_cancelled(*deadline));
  auto& finished = std::get<0>(outcome.members);
  if (finished.value) co_return std::move(*finished.value);
  const auto& expiry = std::get<1>(outcome.members);
  if (expiry.value && *expiry.value) co_return std::nullopt;
  detail::rethrow_first_error(outcome);
  // The operation ends with a result or an exception, so this is never reached.
  throw std::logic_error("a deadline's wait ended without a result");
}

// `operation` raced against watchers: awaitables that give true once what they watch
// for has happened and false once cancelled, without throwing. Gives the operation's
// result, or the index of the first watcher in the list that fired (the operation is
// then cancelled). A watcher that fired beats an operation that finished at the same
// moment, and an earlier watcher a later one; an operation that threw rethrows.
// Members start watchers first, in list order. As the losing watchers end without
// throwing, the common end costs no unwinding.
template <class T, class... B>
boost::asio::awaitable<tl::expected<T, std::size_t>> run_watched(
    boost::asio::awaitable<T> operation, boost::asio::awaitable<B>... watchers) {
  static_assert((std::is_same_v<B, bool> && ...), "a watcher gives whether it fired");
  auto outcome = co_await detail::run_group(boost::asio::experimental::wait_for_one(),
                                            std::move(watchers)..., std::move(operation));
  if (const auto fired = detail::first_true_member<sizeof...(B)>(outcome)) {
    co_return tl::unexpected(*fired);
  }
  auto& finished = std::get<sizeof...(B)>(outcome.members);
  if (finished.value) co_return std::move(*finished.value);
  detail::rethrow_first_error(outcome);
  // The operation ends with a result or an exception, so this is never reached.
  throw std::logic_error("a watched operation ended without a result");
}

// `operation` unless `token` is set first: its result, or none once the token was set
// before it finished or at the same moment (the operation is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> run_unless_cancelled(const CancelToken& token,
                                                              boost::asio::awaitable<T> operation) {
  auto watched = co_await run_watched(std::move(operation), token.set_or_abandoned());
  if (!watched) co_return std::nullopt;
  co_return std::move(*watched);
}

}  // namespace orb::rt
