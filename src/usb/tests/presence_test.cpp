// The presence detector on a clock the test drives: how many refreshes a notification
// starts, when polling stops, and how it ends.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "sync/notify.hpp"
#include "usb/presence_detector.hpp"
#include "wallet_fixture.hpp"

namespace korvel::usb::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Sleeping moves the time on at once by the time slept; `on_sleep` may then act (plug,
// notify, set the clock back) as the detector's own next step.
struct TestClock {
    std::chrono::system_clock::time_point now{std::chrono::hours(24)};
    int sleeps = 0;
    std::function<void(TestClock&)> on_sleep;

    asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
        now += duration;
        ++sleeps;
        if (on_sleep) on_sleep(*this);
        co_return;
    }
};

class PresenceTest : public WalletTest {
protected:
    static constexpr auto poll_interval = 200ms;
    static constexpr auto idle_after = 5s;
    // One refresh at the start of the countdown, then one per interval until more than the
    // idle interval has passed: 5 s exactly is not more.
    static constexpr int refreshes_per_idle_run = 27;

    void SetUp() override {
        WalletTest::SetUp();
        auto created = UsbDevices::create();
        ASSERT_TRUE(created);
        devices_.emplace(std::move(*created));
        created_with_ = fake_hidapi::enumeration_count();
    }

    void TearDown() override {
        if (detector_.valid()) {
            stop_.first.complete();
            wait(std::move(detector_));
        }
        devices_.reset();
        WalletTest::TearDown();
    }

    // Starts the detector with the test's clock on a strand of its own, and notifies it once
    // as start-up does. The clock is the strand's until the detector has ended.
    void start_detector() {
        auto [notifier, notified] = sync::make_notify_channel(1);
        notifier_.emplace(std::move(notifier));
        detector_ = start(detect(std::move(notified)));
        EXPECT_TRUE(notifier_->try_send());
    }

    // The detector's error, or none once the test stopped it.
    asio::awaitable<std::optional<std::string>> detect(sync::NotifyReceiver notified) {
        PresenceTiming timing({[clock = &clock_] { return clock->now; },
                               [clock = &clock_](std::chrono::milliseconds d) { return clock->sleep(d); }},
                              poll_interval, idle_after);
        auto outcome =
            co_await (presence_detector(*devices_, std::move(notified), std::move(timing)) || stop_.second.wait());
        if (auto* error = std::get_if<0>(&outcome)) co_return std::move(*error);
        co_return std::nullopt;
    }

    std::optional<std::string> detector_error() { return wait(std::move(detector_)); }

    static bool went_idle(std::size_t times) {
        return eventually([&] {
            return logged(spdlog::level::debug, "no wallet for more than 5000 ms: polling stops until notified") ==
                   times;
        });
    }

    int refreshes() const { return fake_hidapi::enumeration_count() - created_with_; }

    std::optional<UsbDevices> devices_;
    TestClock clock_;
    std::optional<sync::NotifySender> notifier_;
    std::future<std::optional<std::string>> detector_;
    std::pair<sync::CompletionSender, sync::CompletionReceiver> stop_ = sync::make_completion();
    int created_with_ = 0;
};

TEST_F(PresenceTest, OneNotificationPollsAnEmptyBusForFiveSecondsThenWaits) {
    fake_hidapi::unplug(path);
    start_detector();
    ASSERT_TRUE(went_idle(1));
    EXPECT_EQ(refreshes(), refreshes_per_idle_run);
    EXPECT_EQ(logged(spdlog::level::info, "Notified!"), 1u);

    // Nothing polled meanwhile: the next notification starts the next run from here.
    EXPECT_TRUE(notifier_->try_send());
    ASSERT_TRUE(went_idle(2));
    EXPECT_EQ(refreshes(), 2 * refreshes_per_idle_run);
    EXPECT_EQ(logged(spdlog::level::info, "Notified!"), 2u);
    EXPECT_EQ(clock_.sleeps, 2 * (refreshes_per_idle_run - 1));
}

TEST_F(PresenceTest, ANotificationDuringARunStartsAnotherRightAfterIt) {
    fake_hidapi::unplug(path);
    clock_.on_sleep = [this](TestClock& clock) {
        if (clock.sleeps == 3) {
            EXPECT_TRUE(notifier_->try_send());
        }
    };
    start_detector();
    ASSERT_TRUE(went_idle(2));
    EXPECT_EQ(refreshes(), 2 * refreshes_per_idle_run);
    EXPECT_EQ(logged(spdlog::level::info, "Notified!"), 2u);
}

TEST_F(PresenceTest, PollsForAsLongAsAWalletIsAttachedAndStopsFiveSecondsAfterItLeaves) {
    constexpr int attached_for = 100;  // sleeps
    clock_.on_sleep = [](TestClock& clock) {
        if (clock.sleeps == attached_for) fake_hidapi::unplug(path);
    };
    start_detector();
    ASSERT_TRUE(went_idle(1));
    // Every refresh up to the unplugging saw the wallet; the countdown starts at the next.
    EXPECT_EQ(refreshes(), attached_for + refreshes_per_idle_run);
    EXPECT_EQ(logged(spdlog::level::info, std::string("Found Korvel02 at ") + path + "!"), 1u);
}

TEST_F(PresenceTest, AClockThatGoesBackDuringTheCountdownEndsTheDetector) {
    fake_hidapi::unplug(path);
    clock_.on_sleep = [](TestClock& clock) {
        if (clock.sleeps == 3) clock.now -= 1s;
    };
    start_detector();
    EXPECT_EQ(detector_error(), "system clock went backwards");
    EXPECT_EQ(refreshes(), 4);
}

TEST_F(PresenceTest, AFailedEnumerationEndsTheDetectorWithItsError) {
    start_detector();
    ASSERT_TRUE(eventually([this] { return refreshes() >= 3; }));
    fake_hidapi::fail_enumeration(true);
    EXPECT_EQ(detector_error(), "Couldn't create udev context");
}

}  // namespace
}  // namespace korvel::usb::testing
