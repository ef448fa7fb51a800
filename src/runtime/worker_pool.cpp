#include "runtime/worker_pool.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace korvel::runtime {

std::size_t worker_threads(std::uint64_t descriptor_limit, std::size_t processors) {
    return std::clamp<std::uint64_t>(descriptor_limit / 64, 1, std::max<std::size_t>(processors, 1));
}

WorkerPool::WorkerPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        // A context makes its reactor (epoll or kqueue, and an eventfd) on first use. Made
        // lazily, for the first socket handed to this context, it would throw inside the
        // accept loop once descriptors have run out; made here, a failure is a start-up error.
        boost::asio::steady_timer first_use(*contexts_.back());
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
    try {
        for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
    } catch (...) {
        stop_and_join();  // the threads already started
        throw;
    }
}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::stop_and_join() noexcept {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
}

boost::asio::any_io_executor WorkerPool::next() {
    return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

}  // namespace korvel::runtime
