#pragma once
// The event stream of `GET /api/v1/events`: the wallets and whether a page holds each, sent
// at once and again after every change, as Server-Sent Events that a page reads with
// `EventSource`.
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/stream_places.hpp"
#include "usb/presence_watch.hpp"
#include "usb/usb_devices.hpp"

namespace korvel::web {

// One event: "id:" the snapshot's version, "event: devices", "data:" the wallets as one line
// of JSON, {"devices":[{"path":…,"product":…,"held":…}]}.
std::string device_event(const usb::DeviceSnapshot& snapshot);

// The body of one stream: the first event at once, then one after each change, and a
// comment line after every 25 s without one, so that nothing between the page and the
// bridge takes the stream for dead. Holds the watch and the place for the stream's life.
std::unique_ptr<http::StreamedBody> event_stream(usb::UsbDevices devices, usb::PresenceWatch watch,
                                                 http::StreamPlaces::Place place);

}  // namespace korvel::web
