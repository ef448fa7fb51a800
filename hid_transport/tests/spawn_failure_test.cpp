// A device whose reader thread cannot be started: the open fails with an error value, the
// handle is closed, and the process goes on.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "device_fixture.hpp"

namespace {

std::atomic<bool> fail_next_thread{false};

}  // namespace

// std::thread starts its threads here, ahead of the C library's pthread_create, so a test
// can refuse one as a process at its thread limit is refused.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (fail_next_thread.exchange(false)) return EAGAIN;
    return next(thread, attr, start, arg);
}

namespace hid_transport::testing {
namespace {

TEST_F(DeviceTest, ReaderThreadThatCannotStartFailsTheOpenAndClosesTheHandle) {
    auto context = HidContext::create();
    ASSERT_TRUE(context);
    fail_next_thread = true;
    auto device = context->open(path);
    ASSERT_FALSE(device);
    EXPECT_TRUE(device.error().message.starts_with("failed to spawn thread: ")) << device.error().message;
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    EXPECT_EQ(fake_hidapi::open_count(path), 1);

    // Nothing is left half made: the next open works.
    auto again = context->open(path);
    ASSERT_TRUE(again);
    fake_hidapi::push_report(path, counting(64));
    std::vector<std::uint8_t> buffer(64);
    EXPECT_EQ(read_now(*again, buffer), Result<std::size_t>(64));
}

}  // namespace
}  // namespace hid_transport::testing
