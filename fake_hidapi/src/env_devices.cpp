/*
 * Turns the text of environment variables into settings on the bus: plugged devices, the
 * personality and two delays. Input that does not parse prints the offending text to stderr and
 * exits with status 2, so a mistyped setting never runs on as a default. The device list is
 * handled item by item, so devices ahead of a malformed item are already plugged when the process
 * ends.
 */
#include "env_devices.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fake_hidapi {

std::optional<Responder> responder_named(std::string_view name) {
    if (name == "echo") return echo_responder();
    if (name == "u2f") return u2f_wallet_responder();
    // An empty Responder is a known name's answer, unlike nullopt for an unknown one. The device
    // list refuses both.
    if (name == "none") return Responder{};
    return std::nullopt;
}

void plug_env_devices(Bus& bus, std::string_view list) {
    while (!list.empty()) {
        const std::string_view item = list.substr(0, list.find(';'));
        // Drops the item and its ";". The last item may have no ";", hence the limit. Empty items,
        // as in "a=echo;;b=u2f", are skipped.
        list.remove_prefix(std::min(list.size(), item.size() + 1));
        if (item.empty()) continue;
        // The responder name and the serial number have no "=", the path may.
        const auto separator = item.rfind('=');
        std::optional<Responder> responder;
        std::optional<std::wstring> serial_number;
        if (separator != std::string_view::npos) {
            std::string_view name = item.substr(separator + 1);
            // "a=b=u2f:77" gives path "a=b", responder "u2f" and serial number "77". Without a
            // colon the serial number stays unset.
            if (const auto colon = name.find(':'); colon != std::string_view::npos) {
                serial_number = widen(std::string(name.substr(colon + 1)));
                name = name.substr(0, colon);
            }
            responder = responder_named(name);
        }
        // Refuses an item with no "=", an empty path, an unknown responder, or "none".
        if (separator == 0 || !responder || !*responder) {
            std::fprintf(stderr,
                         "fake_hidapi: KORVEL_FAKE_HIDAPI_DEVICES: expected path=echo or path=u2f, each with "
                         "\":SERIAL\" or not, got \"%.*s\"\n",
                         static_cast<int>(item.size()), item.data());
            std::exit(2);
        }
        DeviceSpec spec;
        spec.path = std::string(item.substr(0, separator));
        spec.serial_number = std::move(serial_number);
        bus.plug(spec);
        bus.set_responder(spec.path, std::move(*responder));
    }
}

void set_env_personality(Bus& bus, std::string_view name) {
    if (name == "hidraw" || name == "macos") {
        bus.configure_personality(name == "macos" ? Personality::macos : Personality::hidraw);
        return;
    }
    std::fprintf(stderr, "fake_hidapi: KORVEL_FAKE_HIDAPI_PERSONALITY: expected hidraw or macos, got \"%.*s\"\n",
                 static_cast<int>(name.size()), name.data());
    std::exit(2);
}

namespace {

// A variable's count of milliseconds; anything else ends the process.
std::chrono::milliseconds milliseconds_of(const char* variable, std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12ms" stops at "m" and is refused, as are an empty text,
    // a negative number and one too large for 64 bits.
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        std::fprintf(stderr, "fake_hidapi: %s: expected milliseconds, got \"%.*s\"\n", variable,
                     static_cast<int>(text.size()), text.data());
        std::exit(2);
    }
    return std::chrono::milliseconds(value);
}

}  // namespace

void set_env_enumeration_delay(Bus& bus, std::string_view milliseconds) {
    bus.set_enumeration_delay(milliseconds_of("KORVEL_FAKE_HIDAPI_ENUMERATION_DELAY_MS", milliseconds));
}

void set_env_press_after(Bus& bus, std::string_view milliseconds) {
    bus.set_press_after(milliseconds_of("KORVEL_FAKE_HIDAPI_PRESS_AFTER_MS", milliseconds));
}

}  // namespace fake_hidapi
