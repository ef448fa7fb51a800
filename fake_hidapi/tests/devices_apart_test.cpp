// Devices served at once: one device's calls never wait for another's, and traffic on
// many devices at once stays each device's own.
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "hid_test_support.hpp"

namespace fake_hidapi::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(FakeBus, ADeviceBusyAnsweringHoldsUpNoOtherDeviceNorTheBus) {
    plug({.path = "busy"});
    plug({.path = "free"});
    std::promise<void> answering;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    set_responder("busy", [&answering, released](const Bytes&) {
        answering.set_value();
        released.wait();
        return std::vector<Bytes>{};
    });
    Handle busy = open("busy");
    Handle free = open("free");
    auto stuck = std::async(std::launch::async, [&] { return write_packet(busy.get(), {1}); });
    ASSERT_EQ(answering.get_future().wait_for(10s), std::future_status::ready);

    auto other = std::async(std::launch::async, [&] {
        push_report("free", {7});
        Bytes buffer(64);
        return write_packet(free.get(), {2}) == 65 && std::wstring(hid_error(free.get())) == L"Success" &&
               hid_read_timeout(free.get(), buffer.data(), buffer.size(), 0) == 1 && buffer[0] == 7 &&
               written("free").size() == 1 && hid_enumerate(0x1111, 0) == nullptr && open_handles_total() == 2;
    });
    const auto status = other.wait_for(10s);
    release.set_value();  // before any assertion can end the test with the write still stuck
    ASSERT_EQ(status, std::future_status::ready) << "held up by the busy device";
    EXPECT_TRUE(other.get());
    EXPECT_EQ(stuck.get(), 65);
}

// Under ThreadSanitizer this is the test of the locking: every device on a thread of its
// own, echoing, while the test reads the bus's counts and logs.
TEST_F(FakeBus, DevicesOnThreadsOfTheirOwnKeepTheirTrafficApart) {
    constexpr int devices = 6;
    constexpr int rounds = 300;
    std::vector<Handle> handles;
    for (int d = 0; d < devices; ++d) {
        const std::string path = "echo" + std::to_string(d);
        plug({.path = path});
        set_responder(path, echo_responder());
        handles.push_back(open(path));
    }
    const int calls = hid_call_count();
    std::latch done(devices);
    std::vector<std::future<bool>> served;
    for (int d = 0; d < devices; ++d) {
        served.push_back(std::async(std::launch::async, [&, d] {
            bool echoed = true;
            for (int i = 0; i < rounds; ++i) {
                const Bytes packet{static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(i)};
                echoed = write_packet(handles[d].get(), packet) == 65 && read_packet(handles[d].get(), 2) == packet &&
                         echoed;
            }
            done.count_down();
            return echoed;
        }));
    }
    // The scripting side looks on meanwhile; what it sees only grows.
    int last_calls = calls;
    while (!done.try_wait()) {
        const int now = hid_call_count();
        EXPECT_GE(now, last_calls);
        last_calls = now;
        EXPECT_LE(written("echo0").size(), static_cast<std::size_t>(rounds));
        EXPECT_EQ(open_handles_total(), devices);
    }
    for (auto& device : served) EXPECT_TRUE(device.get());
    for (int d = 0; d < devices; ++d) {
        const std::string path = "echo" + std::to_string(d);
        EXPECT_EQ(read_count(path), rounds) << path;
        EXPECT_EQ(written(path).size(), static_cast<std::size_t>(rounds)) << path;
    }
    EXPECT_EQ(hid_call_count(), calls + devices * rounds * 2);
}

}  // namespace
}  // namespace fake_hidapi::testing
