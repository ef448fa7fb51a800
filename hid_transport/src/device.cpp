#include "hid_transport/device.hpp"

#include "device_inner.hpp"
#include "log.hpp"

namespace hid_transport {

Device::Device(hid_device* hid) : inner_(std::make_shared<detail::DeviceInner>(hid)) {}

Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        close();
        inner_ = std::move(other.inner_);
    }
    return *this;
}

Device::~Device() { close(); }

void Device::close() {
    // A moved-from Device has nothing to close.
    if (!inner_) return;
    log().debug("dropping hid connection");
    inner_->close();
    inner_.reset();
}

Result<std::size_t> Device::write(std::span<const std::uint8_t> bytes) {
    if (!inner_) return detail::closed_device_error();
    return inner_->write(bytes);
}

}  // namespace hid_transport

namespace hid_transport {

Result<std::size_t> Device::discard_waiting(std::size_t most) {
    if (!inner_) return detail::closed_device_error();
    return inner_->discard_waiting(most);
}

bool Device::broken() const { return inner_ && inner_->broken(); }

}  // namespace hid_transport
