#pragma once
// What the environment sets up for the whole run: the personality, and devices plugged from
// KORVEL_FAKE_HIDAPI_DEVICES for processes that play with a virtual wallet without a test
// driving them.
#include <string_view>

#include "bus.hpp"

namespace fake_hidapi {

// `list` is `path=responder` items separated by ";", responder "echo" or "u2f"; each
// device is a Korvel02 (DeviceSpec's defaults). A malformed list ends the process.
void plug_env_devices(Bus& bus, std::string_view list);

// KORVEL_FAKE_HIDAPI_PERSONALITY: "hidraw" or "macos"; anything else ends the process.
void set_env_personality(Bus& bus, std::string_view name);

// KORVEL_FAKE_HIDAPI_ENUMERATION_DELAY_MS: a decimal number of milliseconds; anything else
// ends the process.
void set_env_enumeration_delay(Bus& bus, std::string_view milliseconds);

// KORVEL_FAKE_HIDAPI_PRESS_AFTER_MS: the same, for press_after.
void set_env_press_after(Bus& bus, std::string_view milliseconds);

// The responder named `name` ("echo", "u2f" or "none"); nullopt for another name.
std::optional<Responder> responder_named(std::string_view name);

}  // namespace fake_hidapi
