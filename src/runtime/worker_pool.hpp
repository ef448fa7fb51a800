#pragma once
// The worker threads that serve connections: one single-threaded io_context per
// thread, handed out in turn. A connection, its relay and its device loop all live on
// one context, so handing messages between them never crosses threads and needs no
// strand, while connections spread over every processor.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace korvel::runtime {

// How many worker threads to run under a limit of `descriptor_limit` open descriptors: one per
// processor, but at most one per 64 descriptors of the limit, and at least one. Each thread's
// event loop holds three descriptors (epoll, eventfd and timerfd on Linux; kqueue and a pipe on
// macOS), so the runtime's own take no more than a twentieth of the limit, whatever the number
// of processors: 2 threads at 128, 4 at 256, 16 at 1,024.
std::size_t worker_threads(std::uint64_t descriptor_limit, std::size_t processors);

class WorkerPool {
public:
    // Throws std::system_error when a thread or a context's reactor cannot be made.
    explicit WorkerPool(std::size_t threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Stops the threads and drops every task still on them.
    ~WorkerPool();

    // The executor for the next connection; thread-safe.
    boost::asio::any_io_executor next();

private:
    void stop_and_join() noexcept;

    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace korvel::runtime
