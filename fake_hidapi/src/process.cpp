// The process's one bus, set up from the environment on first use.
#include <cstdlib>
#include <string_view>

#include "bus.hpp"
#include "control_channel.hpp"
#include "env_devices.hpp"

namespace fake_hidapi {

Bus& bus() {
    // Never destroyed: the control thread and late hidapi calls may outlive static destruction.
    static Bus& instance = []() -> Bus& {
        Bus& b = *new Bus;
        if (const char* personality = std::getenv("KORVEL_FAKE_HIDAPI_PERSONALITY"))
            set_env_personality(b, personality);
        if (const char* devices = std::getenv("KORVEL_FAKE_HIDAPI_DEVICES")) plug_env_devices(b, devices);
        if (const char* delay = std::getenv("KORVEL_FAKE_HIDAPI_ENUMERATION_DELAY_MS"))
            set_env_enumeration_delay(b, delay);
        if (const char* delay = std::getenv("KORVEL_FAKE_HIDAPI_PRESS_AFTER_MS")) set_env_press_after(b, delay);
        if (const char* socket = std::getenv("KORVEL_FAKE_HIDAPI_CONTROL")) {
            const char* hold = std::getenv("KORVEL_FAKE_HIDAPI_HOLD");
            start_control_channel(b, socket, hold && std::string_view(hold) == "1");
        }
        if (const char* socket = std::getenv("KORVEL_FAKE_HIDAPI_LISTEN")) listen_for_commands(b, socket);
        return b;
    }();
    return instance;
}

}  // namespace fake_hidapi
