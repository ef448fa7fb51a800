#pragma once
// The event stream of `GET /api/v1/events`: the device directory, sent at once and again
// after every change, as Server-Sent Events that a page reads with `EventSource`.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/handler.hpp"
#include "usb/directory.hpp"

namespace korvel::web {

// The streams open at once, at most `limit`; copies count the same streams. Thread-safe.
class EventStreams {
public:
    // One open stream's place; given back when it goes.
    class Place {
    public:
        Place(Place&&) noexcept = default;
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (open_) --*open_;
        }

    private:
        friend class EventStreams;
        explicit Place(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
        std::shared_ptr<std::atomic<std::size_t>> open_;
    };

    explicit EventStreams(std::size_t limit) : limit_(limit) {}

    // A place for one more stream, or none while `limit` are open.
    std::optional<Place> open() const;

private:
    std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// One event: "id:" the snapshot's version, "event: devices", "data:" the snapshot as one
// line of JSON (event_data).
std::string device_event(const usb::Snapshot& snapshot);

// The body of one stream: the first event at once, then one after each change, and a
// comment line after every 25 s without one, so that nothing between the page and the
// bridge takes the stream for dead. Holds the page's interest and the place for the
// stream's life; `directory` outlives it.
std::unique_ptr<http::StreamedBody> event_stream(usb::Directory& directory, usb::Interest interest,
                                                 EventStreams::Place place);

}  // namespace korvel::web
