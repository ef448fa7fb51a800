#pragma once
// Fair, lossless wait on two receivers.
//
//   auto next = co_await sync::receive_either(inbound, release);
//   if (auto* in = std::get_if<sync::First<Bytes>>(&next)) {
//       if (!in->item) { ... } // inbound ended
//   } else { auto& rel = std::get<sync::Second<Request>>(next); ... }
//
// Each pass polls the two receivers in random order and takes at most one item: when both
// have something, the one polled first is served and the other stays queued untouched.
// Waiting takes nothing (it awaits readiness only), so cancelling the whole wait, e.g. as a
// loser of `||`, completes with operation_aborted (thrown) and loses no item, provided the
// awaiting coroutine runs on a single-threaded executor or strand.
//
// Note: awaitable_operators flatten variants, so `co_await (receive_either(a, b) || t)`
// yields std::variant<First<A>, Second<B>, std::monostate>.

#include "sync/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <random>
#include <utility>
#include <variant>

namespace korvel::sync {

// What the first (second) receiver produced: an item, or nullopt when it has ended.
template <typename T>
struct First {
    std::optional<T> item;
};

template <typename T>
struct Second {
    std::optional<T> item;
};

template <typename A, typename B>
using Either = std::variant<First<A>, Second<B>>;

namespace detail {

template <typename A, typename B>
std::optional<Either<A, B>> poll_either(Receiver<A>& a, Receiver<B>& b, bool a_first) {
    auto from_a = [&]() -> std::optional<Either<A, B>> {
        auto r = a.try_receive();
        if (auto* item = std::get_if<A>(&r)) {
            return First<A>{std::move(*item)};
        }
        if (std::holds_alternative<Ended>(r)) {
            return First<A>{};
        }
        return std::nullopt;
    };
    auto from_b = [&]() -> std::optional<Either<A, B>> {
        auto r = b.try_receive();
        if (auto* item = std::get_if<B>(&r)) {
            return Second<B>{std::move(*item)};
        }
        if (std::holds_alternative<Ended>(r)) {
            return Second<B>{};
        }
        return std::nullopt;
    };
    if (a_first) {
        if (auto r = from_a()) {
            return r;
        }
        return from_b();
    }
    if (auto r = from_b()) {
        return r;
    }
    return from_a();
}

// A fresh seed per wait: the waiting coroutine may move between threads, so it must not
// keep using one thread's engine.
inline std::minstd_rand::result_type new_seed() {
    thread_local std::minstd_rand seeder{std::random_device{}()};
    return seeder();
}

}  // namespace detail

// The receivers must outlive the wait.
template <typename A, typename B>
asio::awaitable<Either<A, B>> receive_either(Receiver<A>& a, Receiver<B>& b) {
    using namespace asio::experimental::awaitable_operators;
    std::minstd_rand rng(detail::new_seed());
    auto poll = [&a, &b, &rng] { return detail::poll_either(a, b, std::bernoulli_distribution()(rng)); };
    // The wait that loses is cancelled; as a value, its operation_aborted is not thrown,
    // which would cost an unwinding on every message.
    auto wait = [&a, &b] {
        return a.async_wait_ready(asio::as_tuple(asio::use_awaitable)) ||
               b.async_wait_ready(asio::as_tuple(asio::use_awaitable));
    };
    co_return co_await detail::take_when_ready(poll, wait);
}

}  // namespace korvel::sync
