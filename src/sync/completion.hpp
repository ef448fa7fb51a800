#pragma once
// One-shot completion that carries no value.
//
//   auto [done, finished] = sync::make_completion();
//   hand_over(std::move(done));     // completes when released, from any thread
//   co_await finished.wait();
//
// The sender completes the receiver when it is destroyed or complete() is called, whichever
// comes first; how it completed is not reported. A cancelled wait completes with
// operation_aborted (with use_awaitable an exception) and may be awaited again.

#include "sync/detail/ready_state.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace korvel::sync {

namespace asio = boost::asio;

namespace detail {
class CompletionState;
}

class CompletionReceiver;

// Move-only.
class CompletionSender {
public:
    CompletionSender(CompletionSender&& other) noexcept = default;
    CompletionSender& operator=(CompletionSender&& other) noexcept;
    ~CompletionSender() { complete(); }

    void complete();

private:
    friend std::pair<CompletionSender, CompletionReceiver> make_completion();
    explicit CompletionSender(std::shared_ptr<detail::CompletionState> state);

    std::shared_ptr<detail::CompletionState> state_;
};

// Move-only.
class CompletionReceiver {
public:
    // Signature: void(error_code); completes with success once the sender has been released.
    template <typename Token = asio::use_awaitable_t<>>
    auto wait(Token&& token = {}) {
        return state()->async_wait_ready(std::forward<Token>(token));
    }

private:
    friend std::pair<CompletionSender, CompletionReceiver> make_completion();
    explicit CompletionReceiver(std::shared_ptr<detail::CompletionState> state);

    detail::ReadyState* state() const;

    std::shared_ptr<detail::CompletionState> state_;
};

std::pair<CompletionSender, CompletionReceiver> make_completion();

}  // namespace korvel::sync
