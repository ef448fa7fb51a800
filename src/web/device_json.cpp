#include "web/device_json.hpp"

#include <optional>

#include "web/percent_encoding.hpp"

namespace korvel::web {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered or_null(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

Ordered wallet_event(const usb::Wallet& wallet) {
    // A session is opaque to pages: a string, so that none relies on its being a number.
    return {{"path", percent_encode(wallet.path)},
            {"product", wallet.product},
            {"held", wallet.session.has_value()},
            {"vendor_id", wallet.vendor_id},
            {"product_id", wallet.product_id},
            {"serial_number", or_null(wallet.serial_number)},
            {"session", or_null(wallet.session ? std::optional(std::to_string(*wallet.session)) : std::nullopt)},
            {"open_error", or_null(wallet.open_error)}};
}

}  // namespace

nlohmann::json device_list(const usb::Snapshot& snapshot) {
    auto devices = nlohmann::json::array();
    for (const auto& wallet : snapshot.wallets)
        devices.push_back({{"path", percent_encode(wallet.path)}, {"product", wallet.product}});
    return {{"devices", std::move(devices)}};
}

std::string event_data(const usb::Snapshot& snapshot) {
    auto devices = Ordered::array();
    for (const auto& wallet : snapshot.wallets) devices.push_back(wallet_event(wallet));
    const Ordered document = {{"devices", std::move(devices)},
                              {"presence", snapshot.presence == usb::Presence::udev ? "udev" : "polling"}};
    // Product strings are UTF-8 already, and so are serial numbers and hidapi's texts; should
    // one not be, it is mended rather than the event lost.
    return document.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace korvel::web
