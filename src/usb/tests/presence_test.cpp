// The presence detector on a clock the test drives: how many refreshes a page's interest
// starts, when polling stops, how it ends; what device events change, and what the
// directory says of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "sync/notify.hpp"
#include "usb/device_events.hpp"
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

// Device events that the test fires by hand; once every firing handle is gone, the source
// fails.
class FakeEvents final : public DeviceEvents {
public:
    explicit FakeEvents(sync::NotifyReceiver fired) : fired_(std::move(fired)) {}

    std::string describe() const override { return "the test"; }

    asio::awaitable<boost::system::result<void, std::string>> changed() override {
        // Not inside the condition: GCC 12 then destroys the returned result twice.
        const bool fired = co_await fired_.receive();
        if (fired) co_return boost::system::result<void, std::string>{};
        co_return std::string("the test's events ended");
    }

private:
    sync::NotifyReceiver fired_;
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
            {
                auto stop = std::move(stop_.first);
            }
            wait(std::move(detector_));
        }
        devices_.reset();
        WalletTest::TearDown();
    }

    // Gives the detector device events, fired through `fire_`.
    void use_events() {
        auto [fire, fired] = sync::make_notify_channel(1);
        fire_.emplace(std::move(fire));
        events_ = DeviceEventSource(std::make_unique<FakeEvents>(std::move(fired)));
    }

    // Fires one event and waits until the detector has refreshed `total` times in all. A
    // detector that polled would race past `total`: the test's clock does not hold it up.
    bool fire_and_refresh(int total) {
        EXPECT_TRUE(fire_->try_send());
        return refreshed(total);
    }

    // Until the detector has finished its `total`th refresh, records and all.
    bool refreshed(int total) {
        return eventually([&] {
            const auto records = sink().records();
            return refreshes() == total && std::count_if(records.begin(), records.end(), [](const Record& r) {
                                               return r.message.starts_with("scan: ");
                                           }) == total;
        });
    }

    // Starts the detector with the test's clock on a strand of its own, after a page's
    // interest as start-up's. The clock is the strand's until the detector has ended.
    void start_detector() {
        ask();
        detector_ = start(detector_strand_, detect());
    }

    // A page's request: an interest taken and given up. From the detector's own steps (its
    // clock), or before it starts.
    void ask() { (void)devices_->interest(); }
    // The same from the test, between two of the detector's steps: a request holds its interest
    // for far less than a refresh takes, so the detector never finds it still held.
    void ask_between_steps() {
        wait(start(detector_strand_, [this]() -> asio::awaitable<void> {
            ask();
            co_return;
        }()));
    }

    // The detector's error, or none once the test stopped it.
    asio::awaitable<std::optional<std::string>> detect() {
        PresenceTiming timing({[clock = &clock_] { return clock->now; },
                               [clock = &clock_](std::chrono::milliseconds d) { return clock->sleep(d); }},
                              poll_interval, idle_after);
        auto outcome =
            co_await (presence_detector(*devices_, std::move(events_), std::move(timing)) || stop_.second.receive());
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
    asio::strand<asio::thread_pool::executor_type> detector_strand_ = new_strand();
    TestClock clock_;
    DeviceEventSource events_{std::string("none in this test")};
    std::optional<sync::NotifySender> fire_;
    std::future<std::optional<std::string>> detector_;
    std::pair<sync::OneShotSender<std::monostate>, sync::OneShotReceiver<std::monostate>> stop_ =
        sync::make_one_shot<std::monostate>();
    int created_with_ = 0;
    std::pair<std::mutex, std::vector<std::pair<int, std::chrono::system_clock::time_point>>> sleeps_;
};

TEST_F(PresenceTest, OneNotificationPollsAnEmptyBusForFiveSecondsThenWaits) {
    fake_hidapi::unplug(path);
    start_detector();
    ASSERT_TRUE(went_idle(1));
    EXPECT_EQ(refreshes(), refreshes_per_idle_run);
    EXPECT_EQ(logged(spdlog::level::info, "Notified!"), 1u);

    // Nothing polled meanwhile: the next request starts the next run from here.
    ask_between_steps();
    ASSERT_TRUE(went_idle(2));
    EXPECT_EQ(refreshes(), 2 * refreshes_per_idle_run);
    EXPECT_EQ(logged(spdlog::level::info, "Notified!"), 2u);
    EXPECT_EQ(clock_.sleeps, 2 * (refreshes_per_idle_run - 1));
}

TEST_F(PresenceTest, ANotificationDuringARunStartsAnotherRightAfterIt) {
    fake_hidapi::unplug(path);
    clock_.on_sleep = [this](TestClock& clock) {
        if (clock.sleeps == 3) ask();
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

// ---- with device events ----

TEST_F(PresenceTest, WithDeviceEventsEachEventRefreshesOnceAndNothingPolls) {
    use_events();
    start_detector();
    ASSERT_TRUE(refreshed(1));
    EXPECT_EQ(logged(spdlog::level::debug, "presence: device events from the test; no polling"), 1u);
    EXPECT_EQ(devices_->snapshot().presence, Presence::udev);
    EXPECT_EQ(logged(spdlog::level::info, std::string("Found Korvel02 at ") + path + "!"), 1u);

    fake_hidapi::unplug(path);
    ASSERT_TRUE(fire_and_refresh(2));
    EXPECT_EQ(logged(spdlog::level::debug, std::string("Korvel02 at ") + path + " is gone"), 1u);
    fake_hidapi::plug({.path = path});
    ASSERT_TRUE(fire_and_refresh(3));
    EXPECT_EQ(logged(spdlog::level::info, std::string("Found Korvel02 at ") + path + "!"), 2u);
    // An empty list starts no countdown either.
    fake_hidapi::unplug(path);
    ASSERT_TRUE(fire_and_refresh(4));
    ASSERT_TRUE(fire_and_refresh(5));
    EXPECT_EQ(logged(spdlog::level::debug, "Notified!") + logged(spdlog::level::info, "Notified!"), 0u);
}

// A page's requests, streams and messages start no refresh while events flow; a page asking
// for a wallet that is not listed does, and the next such look comes a poll interval later.
TEST_F(PresenceTest, WithDeviceEventsOnlyAMissingWalletStartsARefreshAndTheNextComesAPollIntervalLater) {
    // The detector's sleeps, as it makes them: the refreshes before each. Kept by the fixture:
    // the detector may sleep again after the test's last look, until TearDown has stopped it.
    auto& [mutex, sleeps] = sleeps_;
    clock_.on_sleep = [this](TestClock& clock) {
        std::lock_guard lock(sleeps_.first);
        sleeps_.second.emplace_back(refreshes(), clock.now);
    };
    use_events();
    start_detector();
    ASSERT_TRUE(refreshed(1));

    {
        const auto stream = devices_->interest();
        for (int i = 0; i < 3; ++i) {
            ask();
            stream.renew();
        }
        ASSERT_TRUE(fire_and_refresh(2));
        ASSERT_TRUE(fire_and_refresh(3));
    }

    constexpr int looks = 3;
    for (int i = 0; i < looks; ++i) {
        EXPECT_TRUE(std::holds_alternative<NotRegistered>(await(devices_->acquire_device("/dev/not-listed"))));
        ASSERT_TRUE(refreshed(4 + i));
    }
    EXPECT_EQ(logged(spdlog::level::debug, "a page asked for a wallet that is not listed: looking at the bus"),
              std::size_t{looks});
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(sleeps.size(), std::size_t{looks - 1});
        for (int i = 0; i < looks - 1; ++i) EXPECT_EQ(sleeps[i].first, 4 + i) << "sleep " << i;
    }
    EXPECT_EQ(logged(spdlog::level::debug, "Channel was closed"), 0u) << "an interest tried to wake the detector";
}

TEST_F(PresenceTest, FailedDeviceEventsFallBackToPollingAtOnce) {
    constexpr int polled_for = 50;  // refreshes, the wallet attached
    use_events();
    clock_.on_sleep = [this](TestClock&) {
        if (refreshes() == 1 + polled_for) fake_hidapi::unplug(path);
    };
    start_detector();
    ASSERT_TRUE(refreshed(1));
    fire_.reset();
    ASSERT_TRUE(went_idle(1));
    EXPECT_EQ(
        logged(spdlog::level::warn, "presence: device events failed: the test's events ended; polling from now on"),
        1u);
    // The start-up refresh, then a polling run that began without a page asking.
    EXPECT_EQ(refreshes(), 1 + polled_for + refreshes_per_idle_run);
    EXPECT_EQ(logged(spdlog::level::info, "Notified!"), 0u);
    EXPECT_EQ(devices_->snapshot().presence, Presence::polling);
}

TEST_F(PresenceTest, WithDeviceEventsAFailedEnumerationEndsTheDetectorWithItsError) {
    use_events();
    start_detector();
    ASSERT_TRUE(refreshed(1));
    fake_hidapi::fail_enumeration(true);
    EXPECT_TRUE(fire_->try_send());
    EXPECT_EQ(detector_error(), "Couldn't create udev context");
}

// ---- without device events: interests held ----

// An event stream's interest, held for its life.
TEST_F(PresenceTest, AnInterestWakesTheDetectorAndKeepsAnEmptyBusPolledUntilItGoes) {
    constexpr int watched_for = 100;  // sleeps
    fake_hidapi::unplug(path);
    std::optional<Interest> watch;
    int idle_sleeps = 0;
    clock_.on_sleep = [&](TestClock& clock) {
        if (idle_sleeps && clock.sleeps == idle_sleeps + watched_for) watch.reset();
    };
    start_detector();
    ASSERT_TRUE(went_idle(1));
    EXPECT_EQ(logged(spdlog::level::debug, "presence: polling; no device events: none in this test"), 1u);
    EXPECT_EQ(devices_->snapshot().presence, Presence::polling);
    idle_sleeps = clock_.sleeps;

    watch.emplace(devices_->interest());
    ASSERT_TRUE(went_idle(2));
    EXPECT_EQ(refreshes(), refreshes_per_idle_run + watched_for + refreshes_per_idle_run);
    EXPECT_EQ(logged(spdlog::level::info, "Notified!"), 2u);
}

TEST_F(PresenceTest, InterestsAreCountedTogetherAndGoWithTheirHolders) {
    const PresenceDemand& demand = devices_->demand();
    EXPECT_FALSE(demand.wanted());
    auto first = devices_->interest();
    std::optional<Interest> second(PresenceDemand(demand).interest());  // a copy counts the same
    Interest moved = std::move(first);
    first = std::move(moved);  // back again: still one interest, not two, nor none
    second.reset();
    EXPECT_TRUE(demand.wanted());
    { const auto gone = std::move(first); }
    EXPECT_FALSE(demand.wanted());
}

}  // namespace
}  // namespace korvel::usb::testing
