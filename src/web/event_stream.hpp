#pragma once
// The event stream of `GET /api/v1/events`: the wallets and whether a page holds each, sent
// at once and again after every change, as Server-Sent Events that a page reads with
// `EventSource`.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/handler.hpp"
#include "usb/presence_watch.hpp"
#include "usb/usb_devices.hpp"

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

// One event: "id:" the snapshot's version, "event: devices", "data:" the wallets as one line
// of JSON, {"devices":[{"path":…,"product":…,"held":…}]}.
std::string device_event(const usb::DeviceSnapshot& snapshot);

// The body of one stream: the first event at once, then one after each change, and a
// comment line after every 25 s without one, so that nothing between the page and the
// bridge takes the stream for dead. Holds the watch and the place for the stream's life.
std::unique_ptr<http::StreamedBody> event_stream(usb::UsbDevices devices, usb::PresenceWatch watch,
                                                 EventStreams::Place place);

}  // namespace korvel::web
