#pragma once
// The event stream of `GET /api/v1/events`: the device directory, sent at once and again
// after every change, as Server-Sent Events that a page reads with `EventSource`.
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/stream_places.hpp"
#include "usb/directory.hpp"

namespace korvel::web {

// One event: "id:" the snapshot's version, "event: devices", "data:" the snapshot as one
// line of JSON (event_data).
std::string device_event(const usb::Snapshot& snapshot);

// The body of one stream: the first event at once, then one after each change, and a
// comment line after every 25 s without one, so that nothing between the page and the
// bridge takes the stream for dead. Holds the page's interest and the place for the
// stream's life; `directory` outlives it.
std::unique_ptr<http::StreamedBody> event_stream(usb::Directory& directory, usb::Interest interest,
                                                 http::StreamPlaces::Place place);

}  // namespace korvel::web
