// Linux: udev's monitor on the hidraw subsystem. Its events come from udev's daemon (not
// straight from the kernel), so by the time one arrives the rules, and with them the seat's
// access to the node, have been applied and the wallet can be opened.
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "usb/device_events.hpp"
#include "usb/log.hpp"

namespace korvel::usb {
namespace {

namespace asio = boost::asio;

// udev's daemon makes it when it starts. Without the daemon (as in many containers) a
// monitor can be made but no event ever comes.
constexpr const char* kUdevControl = "/run/udev/control";

std::string errno_text(int error) { return std::system_category().message(error); }

struct UdevUnref {
    void operator()(udev* context) const { udev_unref(context); }
};
struct MonitorUnref {
    void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
};
struct DeviceUnref {
    void operator()(udev_device* device) const { udev_device_unref(device); }
};
using Udev = std::unique_ptr<udev, UdevUnref>;
using Monitor = std::unique_ptr<udev_monitor, MonitorUnref>;

class UdevEvents final : public DeviceEvents {
public:
    UdevEvents(Udev context, Monitor monitor, const asio::any_io_executor& executor)
        : context_(std::move(context)),
          monitor_(std::move(monitor)),
          socket_(executor, udev_monitor_get_fd(monitor_.get())) {}

    // The monitor closes its own socket.
    ~UdevEvents() override { socket_.release(); }

    std::string describe() const override { return "udev, hidraw subsystem"; }

    asio::awaitable<boost::system::result<void, std::string>> changed() override {
        for (;;) {
            auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec) co_return "waiting for udev: " + ec.message();
            auto drained = drain();
            if (!drained) co_return drained.error();
            if (*drained) co_return boost::system::result<void, std::string>{};
        }
    }

private:
    // Takes every queued event (the socket is non-blocking); true if one added or removed a
    // device, or if events were lost.
    boost::system::result<bool, std::string> drain() {
        bool changed = false;
        for (;;) {
            errno = 0;
            std::unique_ptr<udev_device, DeviceUnref> device(udev_monitor_receive_device(monitor_.get()));
            if (device) {
                const char* action = udev_device_get_action(device.get());
                const char* node = udev_device_get_devnode(device.get());
                const std::string_view kind = action ? action : "";
                log().debug("udev: {} {}", kind, node ? node : udev_device_get_syspath(device.get()));
                changed = changed || kind == "add" || kind == "remove";
                continue;
            }
            switch (errno) {
                case EAGAIN: return changed;
                case EINTR: continue;
                // The socket's buffer overflowed: events were dropped, so look at the bus anew.
                case ENOBUFS:
                    log().debug("udev: events were lost");
                    changed = true;
                    continue;
                default: return "receiving from udev: " + errno_text(errno);
            }
        }
    }

    Udev context_;
    Monitor monitor_;
    asio::posix::stream_descriptor socket_;
};

}  // namespace

DeviceEventSource open_device_events(const asio::any_io_executor& executor) {
    if (access(kUdevControl, F_OK) != 0) return std::string("udev is not running (no ") + kUdevControl + ")";
    Udev context(udev_new());
    if (!context) return "udev_new: " + errno_text(errno);
    Monitor monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
    if (!monitor) return "making a udev monitor: " + errno_text(errno);
    if (int r = udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr); r < 0)
        return "filtering udev's events: " + errno_text(-r);
    if (int r = udev_monitor_enable_receiving(monitor.get()); r < 0) return "listening to udev: " + errno_text(-r);
    try {
        return std::make_unique<UdevEvents>(std::move(context), std::move(monitor), executor);
    } catch (const std::exception& e) {  // registering the socket with the runtime, or memory
        return std::string("watching udev's socket: ") + e.what();
    }
}

}  // namespace korvel::usb
