/*
 * Turns inotify events into time-stamped text that callers can search and wait on. A background
 * thread blocks in poll, stamps each batch of events as it is read, and appends to a list guarded
 * by the mutex. Callers take a position with mark, trigger something, then wait for matching text
 * from that position on. The read offset and the unfinished line belong to that thread once it
 * runs.
 */
#include "stamps.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frames.hpp"

namespace kernel_tier {

Stamps::Stamps(const std::string& file) : path_(file) {
    inotify_ = inotify_init1(IN_CLOEXEC);
    if (inotify_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) throw Failure(std::string("inotify: ") + std::strerror(errno));
    dev_ = inotify_add_watch(inotify_, "/dev", IN_CREATE | IN_DELETE);
    file_ = inotify_add_watch(inotify_, file.c_str(), IN_MODIFY);
    if (dev_ < 0 || file_ < 0) throw Failure("inotify: watching /dev and " + file + ": " + std::strerror(errno));
    struct stat st{};
    if (stat(file.c_str(), &st) == 0) offset_ = static_cast<std::size_t>(st.st_size);
    // Started last, since run uses the descriptors, watches and offset set above.
    thread_ = std::thread([this] { run(); });
}

Stamps::~Stamps() {
    // The byte makes the stop pipe readable, which ends a poll that has no timeout. Descriptors
    // are closed only after the join, when run can no longer use them.
    if (thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {inotify_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
}

std::size_t Stamps::mark() {
    std::lock_guard lock(mutex_);
    return stamps_.size();
}

Stamps::Clock::time_point Stamps::wait(std::size_t mark, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The deadline is fixed once, so stamps that don't match can't prolong the wait.
    for (const auto deadline = Clock::now() + limit;;) {
        for (std::size_t i = mark; i < stamps_.size(); ++i)
            if (stamps_[i].first.find(text) != std::string::npos) return stamps_[i].second;
        if (added_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
            throw Failure("'" + text + "' did not happen within " + std::to_string(limit.count()) + " ms");
    }
}

void Stamps::add(std::string text, Clock::time_point at) {
    {
        std::lock_guard lock(mutex_);
        stamps_.emplace_back(std::move(text), at);
    }
    added_.notify_all();
}

void Stamps::run() {
    alignas(inotify_event) char buffer[4096];
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        const ssize_t n = read(inotify_, buffer, sizeof buffer);
        const auto at = Clock::now();  // before anything else: this is when it happened
        if (n <= 0) continue;
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            // Events vary in length with their name. Stepping on here lets the continue below
            // reach the next event.
            p += sizeof(inotify_event) + event->len;
            if (event->wd == dev_ && event->len > 0 && std::strncmp(event->name, "hidraw", 6) == 0) {
                add(std::string(event->mask & IN_CREATE ? "made " : "removed ") + event->name, at);
            } else if (event->wd == file_) {
                // The lines appended since the last look; a line still being written waits.
                const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                char chunk[4096];
                ssize_t got;
                // Reads to the end of the file, so one event may take the lines of several writes,
                // and later events then find nothing new.
                while ((got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset_))) > 0) {
                    offset_ += static_cast<std::size_t>(got);
                    partial_.append(chunk, static_cast<std::size_t>(got));
                }
                close(fd);
                // With "ab\ncd" held, "ab" is stamped and "cd" stays until its newline arrives.
                for (std::size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
                    add(partial_.substr(0, end), at);
            }
        }
    }
}

}  // namespace kernel_tier
