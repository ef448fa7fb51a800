// The device loop against the fake wallet: what reaches the device, what comes back to the
// page, how a failed message is reported, and the three ways the loop ends.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "hid_transport/hid_context.hpp"
#include "usb/device_loop.hpp"
#include "wallet_fixture.hpp"

namespace korvel::usb::testing {
namespace {

class DeviceLoopTest : public WalletTest {
protected:
    // The test's side of a running loop, as acquisition would hand it out.
    struct Loop {
        sync::Sender<Bytes> inbound;
        sync::Receiver<Bytes> outbound;
        std::optional<sync::OneShotSender<ReleaseRequest>> release;
        std::future<LoopEnd> ended;
        // Cancels the loop as the program's end does: a terminal cancellation on its executor.
        std::function<void()> cancel;
    };

    Loop start_loop() {
        auto context = HidContext::create();
        if (!context) throw std::runtime_error(context.error().message);
        auto device = context->open(path);
        if (!device) throw std::runtime_error(device.error().message);
        auto [inbound_tx, inbound_rx] = sync::make_channel<Bytes>(128);
        auto [outbound_tx, outbound_rx] = sync::make_channel<Bytes>(128);
        auto [release_tx, release_rx] = sync::make_one_shot<ReleaseRequest>();
        auto strand = new_strand();
        auto stop = std::make_shared<asio::cancellation_signal>();
        auto promise = std::make_shared<std::promise<LoopEnd>>();
        auto ended = promise->get_future();
        asio::co_spawn(strand,
                       serve(std::move(*device), std::move(inbound_rx), std::move(outbound_tx), std::move(release_rx)),
                       asio::bind_cancellation_slot(stop->slot(), [promise](std::exception_ptr failed, LoopEnd end) {
                           if (failed)
                               promise->set_exception(failed);
                           else
                               promise->set_value(end);
                       }));
        auto cancel = [strand, stop] { asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); }); };
        return {std::move(inbound_tx), std::move(outbound_rx), std::move(release_tx), std::move(ended), cancel};
    }

    // The loop, then the device closed, as acquisition's owner of the device does. Nothing to
    // rescan: without a registry a failed wallet stays listed.
    static asio::awaitable<LoopEnd> serve(hid_transport::Device device, sync::Receiver<Bytes> inbound,
                                          sync::Sender<Bytes> outbound, sync::OneShotReceiver<ReleaseRequest> release) {
        Rescan nothing = []() -> asio::awaitable<void> { co_return; };
        const LoopEnd end = co_await device_loop(device, std::move(inbound), std::move(outbound), std::move(release),
                                                 std::move(nothing));
        { auto closed = std::move(device); }
        co_return end;
    }

    std::optional<Bytes> exchange(Loop& loop, Bytes message) {
        return WalletTest::exchange(loop.inbound, loop.outbound, std::move(message));
    }

    void send(Loop& loop, Bytes message) { ASSERT_TRUE(await(loop.inbound.send(std::move(message)))); }

    // Whether the release request reached the loop.
    static bool request_release(Loop& loop) { return bool(std::move(*loop.release).send(ReleaseRequest{})); }

    // Ends the loop the way the page does, and waits until it has.
    void close(Loop& loop) {
        { auto gone = std::move(loop.inbound); }
        EXPECT_EQ(wait(std::move(loop.ended)), LoopEnd::PageLeft);
    }

    static std::size_t ignored(const std::string& reason) {
        return logged(spdlog::level::err, "message ignored: " + reason);
    }
};

TEST_F(DeviceLoopTest, EmptyFrameGoesOutAsOnePacketOnTheDeviceChannel) {
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    auto loop = start_loop();
    const Bytes message = frame(0x01020304, 0x86, {});
    EXPECT_EQ(exchange(loop, message), message);

    auto written = fake_hidapi::written(path);
    ASSERT_EQ(written.size(), 1u);
    Bytes expected{0x00, 0xFF, 0x00, 0xFF, 0x00, 0x86, 0x00, 0x00};  // report id, CID, command, length
    expected.resize(65, 0);
    EXPECT_EQ(written[0], expected);
    close(loop);
}

TEST_F(DeviceLoopTest, EachAnswerCarriesItsOwnFramesChannelId) {
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    auto loop = start_loop();
    const Bytes first = frame(0x11223344, kCmdMsg, {1, 2, 3});
    const Bytes second = frame(0xCAFEF00D, kCmdMsg, {4, 5});
    EXPECT_EQ(exchange(loop, first), first);
    EXPECT_EQ(exchange(loop, second), second);

    auto written = fake_hidapi::written(path);
    ASSERT_EQ(written.size(), 2u);
    for (const auto& report : written)
        EXPECT_EQ(Bytes(report.begin() + 1, report.begin() + 5), (Bytes{0xFF, 0, 0xFF, 0}));
    close(loop);
}

// Requests the loop refuses before writing anything; each is followed by one that works.
struct Refused {
    const char* name;
    Bytes message;
    const char* reason;
};

class RefusedRequestTest : public DeviceLoopTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedRequestTest, IsLoggedWithNothingWrittenAndTheLoopGoesOn) {
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    auto loop = start_loop();
    send(loop, GetParam().message);
    const Bytes good = frame(0x01020304, kCmdMsg, {9});
    EXPECT_EQ(exchange(loop, good), good);
    EXPECT_EQ(fake_hidapi::written(path).size(), 1u);  // the good one's only
    EXPECT_EQ(ignored(GetParam().reason), 1u);
    close(loop);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedRequestTest,
    ::testing::Values(Refused{"six_bytes", Bytes{0, 0, 0, 1, kCmdMsg, 0},
                              "Buffer to short to contain header (7 bytes)"},
                      Refused{"announces_10_carries_5", frame(1, kCmdMsg, counting(5), 10), "Invalid length"},
                      Refused{"payload_7020", frame(1, kCmdMsg, counting(7020)), "Message won't fit in buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers the loop rejects at their first packet: one device read, then the loop goes on.
struct Rejected {
    const char* name;
    Bytes first_packet;
    const char* reason;
};

class RejectedAnswerTest : public DeviceLoopTest, public ::testing::WithParamInterface<Rejected> {};

TEST_P(RejectedAnswerTest, EndsTheMessageAfterOneRead) {
    auto loop = start_loop();
    send(loop, frame(1, kCmdMsg, {1, 2, 3}));
    ASSERT_TRUE(fake_hidapi::wait_for_writes(path, 1, kWait));
    fake_hidapi::push_report(path, GetParam().first_packet);
    EXPECT_TRUE(eventually([&] { return ignored(GetParam().reason) == 1; }));
    EXPECT_EQ(fake_hidapi::reports_read(path), 1);  // no further read, and no spinning on a full buffer

    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    const Bytes good = frame(2, kCmdMsg, {4});
    EXPECT_EQ(exchange(loop, good), good);
    EXPECT_EQ(fake_hidapi::reports_read(path), 2);
    close(loop);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RejectedAnswerTest,
    ::testing::Values(Rejected{"other_command", wallet_packet({0x90, 0, 3}), "Wrong CMD"},
                      Rejected{"other_channel",
                               [] {
                                   auto p = wallet_packet({kCmdMsg, 0, 3});
                                   p[3] = 0x01;
                                   return p;
                               }(),
                               "Wrong CID"},
                      // One byte more than 119 packets hold, and the 16-bit maximum.
                      Rejected{"announces_7020", wallet_packet({kCmdMsg, 0x1B, 0x6C}), "Message won't fit in buffer"},
                      Rejected{"announces_65535", wallet_packet({kCmdMsg, 0xFF, 0xFF}), "Message won't fit in buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

// A continuation packet of the wallet's channel: sequence number, then filling.
Bytes continuation(std::uint8_t seq) { return wallet_packet({seq, 0xC0, 0xC1}); }

// Reports the wallet sends around a first message that leave something behind; the next
// message must get exactly its own answer all the same.
struct Leftover {
    const char* name;
    std::vector<Bytes> after_write;  // pushed once the first message is written
    const char* ignored;             // the first message's failure; none: it is answered
    const char* skipped = nullptr;   // a skip record the first message leaves
};

std::vector<Bytes> announcing_65535_then_flooding() {
    std::vector<Bytes> reports{wallet_packet({kCmdMsg, 0xFF, 0xFF})};
    // More than one drain takes: the rest is skipped while the next answer is awaited.
    for (int k = 0; k < 1111 + 40; ++k) reports.push_back(continuation(static_cast<std::uint8_t>(k % 128)));
    return reports;
}

class LeftoverTest : public DeviceLoopTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverTest, NeverAnswersTheNextMessage) {
    auto loop = start_loop();  // a wallet that answers only when told
    const Bytes first = frame(1, kCmdMsg, {1});
    send(loop, first);
    ASSERT_TRUE(fake_hidapi::wait_for_writes(path, 1, kWait));
    for (const Bytes& report : GetParam().after_write) fake_hidapi::push_report(path, report);
    if (GetParam().ignored) {
        ASSERT_TRUE(eventually([] { return ignored(GetParam().ignored) == 1; }));
    } else {
        fake_hidapi::push_report(path, packet_of(fake_hidapi::written(path).at(0)));
        EXPECT_EQ(await(loop.outbound.receive()), first);
    }
    if (GetParam().skipped) {
        EXPECT_EQ(logged(spdlog::level::debug, GetParam().skipped), 1u);
    }

    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    for (std::uint8_t next = 2; next <= 3; ++next) {
        const Bytes message = frame(next, kCmdMsg, counting(100));
        EXPECT_EQ(exchange(loop, message), message);
    }
    close(loop);
}

INSTANTIATE_TEST_SUITE_P(Answers, LeftoverTest,
                         ::testing::Values(
                             // Three packets announced under another command; the two after the first stay.
                             Leftover{"wrong_command_and_two_more",
                                      {wallet_packet({0x90, 0, 150}), continuation(0), continuation(1)},
                                      "Wrong CMD"},
                             Leftover{"announces_65535", announcing_65535_then_flooding(),
                                      "Message won't fit in buffer"},
                             Leftover{"wrong_sequence_number",
                                      {wallet_packet({kCmdMsg, 0, 100}), continuation(1)},
                                      "Continuation packet out of sequence"},
                             // An earlier answer's tail that comes in after the request went out.
                             Leftover{"continuation_before_the_answer",
                                      {continuation(5)},
                                      nullptr,
                                      "skipped continuation packet 5 of an earlier answer"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceLoopTest, ReportsThatCameUnaskedAreDroppedBeforeTheNextRequest) {
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    auto loop = start_loop();
    // One that could pass for an answer's first packet, and one continuation packet.
    fake_hidapi::push_report(path, wallet_packet({kCmdMsg, 0, 1, 0x99}));
    fake_hidapi::push_report(path, continuation(0));
    const Bytes message = frame(1, kCmdMsg, {7});
    EXPECT_EQ(exchange(loop, message), message);
    EXPECT_EQ(fake_hidapi::reports_read(path), 3);
    close(loop);
}

TEST_F(DeviceLoopTest, FailedReadsEndTheLoopLikeItsOtherEnds) {
    auto loop = start_loop();  // a wallet that answers only when told
    send(loop, frame(1, kCmdMsg, {1}));
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, kWait));
    fake_hidapi::fail_reads(path);
    // Once the loop has ended, the device is closed and the loop deaf to requests.
    EXPECT_TRUE(ends(loop.outbound));
    EXPECT_EQ(wait(std::move(loop.ended)), LoopEnd::WalletFailed);
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    EXPECT_FALSE(request_release(loop));
    EXPECT_EQ(ignored("Inner channel dead"), 1u);
}

TEST_F(DeviceLoopTest, LargestPayloadGoesOutAs119PacketsAndComesBack) {
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    auto loop = start_loop();
    const Bytes message = frame(0xA1B2C3D4, kCmdMsg, counting(7019));
    EXPECT_EQ(exchange(loop, message), message);
    EXPECT_EQ(fake_hidapi::written(path).size(), 119u);
    EXPECT_EQ(fake_hidapi::reports_read(path), 119);
    close(loop);
}

TEST_F(DeviceLoopTest, ThreePacketAnswerTakesThreeReportsAndLogsItsSizeOnce) {
    static std::shared_ptr<RecordSink> codec = RecordSink::added_for("u2f_hid");
    codec->clear();
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    auto loop = start_loop();
    const Bytes message = frame(7, kCmdMsg, counting(150));  // 57 + 59 + 34
    ::testing::internal::CaptureStdout();
    auto answer = exchange(loop, message);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, message);
    EXPECT_EQ(printed, "");
    // Once the first packet has announced the length, the rest is read in one go.
    EXPECT_EQ(codec->count(spdlog::level::debug, "192"), 1u);
    EXPECT_EQ(codec->count(spdlog::level::debug, "need more bytes"), 1u);
    EXPECT_EQ(fake_hidapi::written(path).size(), 3u);
    EXPECT_EQ(fake_hidapi::reports_read(path), 3);
    close(loop);
}

TEST_F(DeviceLoopTest, IdleReleaseClosesTheDeviceAndEndsOutbound) {
    auto loop = start_loop();
    ASSERT_EQ(fake_hidapi::open_handles(path), 1);
    ASSERT_TRUE(request_release(loop));
    EXPECT_EQ(wait(std::move(loop.ended)), LoopEnd::TakenOver);
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    EXPECT_TRUE(ends(loop.outbound));
}

TEST_F(DeviceLoopTest, ReleaseDuringAnExchangeWaitsForItsAnswer) {
    auto loop = start_loop();  // a wallet that answers only when told
    const Bytes message = frame(0x55667788, kCmdMsg, {1, 2, 3});
    send(loop, message);
    ASSERT_TRUE(fake_hidapi::wait_for_writes(path, 1, kWait));

    ASSERT_TRUE(request_release(loop));
    // The loop is inside the exchange, which only the wallet can end: the request waits.
    EXPECT_EQ(loop.ended.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(fake_hidapi::open_handles(path), 1);

    fake_hidapi::push_report(path, packet_of(fake_hidapi::written(path).at(0)));
    EXPECT_EQ(wait(std::move(loop.ended)), LoopEnd::TakenOver);
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    // The answer reached the page before the end.
    EXPECT_EQ(await(loop.outbound.receive()), message);
    EXPECT_TRUE(ends(loop.outbound));
}

TEST_F(DeviceLoopTest, EndsAndClosesTheDeviceWhenEitherSideLetsGo) {
    for (bool page_goes : {true, false}) {
        SCOPED_TRACE(page_goes ? "inbound closed" : "release channel closed");
        sink().clear();
        auto loop = start_loop();
        if (page_goes) {
            auto gone = std::move(loop.inbound);
        } else {
            auto gone = std::move(loop.release);
        }
        // Once the loop has ended, the device is closed and the loop deaf to requests.
        EXPECT_TRUE(ends(loop.outbound));
        EXPECT_EQ(wait(std::move(loop.ended)), page_goes ? LoopEnd::PageLeft : LoopEnd::Unplugged);
        EXPECT_EQ(fake_hidapi::open_handles(path), 0);
        if (page_goes) {
            EXPECT_FALSE(request_release(loop));
        }
        if (page_goes) {
            EXPECT_EQ(logged(spdlog::level::err, "dev channel closed"), 1u);
        } else {
            EXPECT_EQ(logged(spdlog::level::info, "Device was plugged out"), 1u);
        }
    }
}

TEST_F(DeviceLoopTest, AnswerForAPageThatHasGoneIsLoggedAndDropped) {
    auto loop = start_loop();
    send(loop, frame(1, kCmdMsg, {1}));
    ASSERT_TRUE(fake_hidapi::wait_for_writes(path, 1, kWait));
    { auto gone = std::move(loop.outbound); }
    fake_hidapi::push_report(path, packet_of(fake_hidapi::written(path).at(0)));
    close(loop);
    EXPECT_EQ(logged(spdlog::level::err, "Failed to send internally: channel closed"), 1u);
    EXPECT_EQ(ignored("channel closed"), 0u);
}

// Where a loop waits: what it has been given, and how to tell it waits there.
struct Wait {
    const char* name;
    fake_hidapi::Responder responder;
    std::size_t messages;  // sent, never read back
    std::size_t written;   // reports the wallet sees before the loop waits
};

// The page's next message, room for an answer (the page reads none), the wallet's answer.
const Wait kWaits[] = {
    {"next_message", fake_hidapi::echo_responder(), 0, 0},
    {"room_for_an_answer", fake_hidapi::echo_responder(), 129, 128},
    {"answer_in_flight", {}, 1, 1},
};

class LoopWaitTest : public DeviceLoopTest, public ::testing::WithParamInterface<Wait> {
protected:
    Loop waiting() {
        fake_hidapi::set_responder(path, GetParam().responder);
        auto loop = start_loop();
        for (std::size_t i = 0; i < GetParam().messages; ++i)
            send(loop, frame(static_cast<std::uint32_t>(i), kCmdMsg, {1}));
        if (GetParam().written > 0 && !fake_hidapi::wait_for_writes(path, GetParam().written, kWait))
            throw std::runtime_error("the wallet saw too little");
        return loop;
    }
};

// A release ends the waits on the page at once; an exchange in flight is finished first.
TEST_P(LoopWaitTest, AReleaseEndsAWaitOnThePageAtOnce) {
    auto loop = waiting();
    ASSERT_TRUE(request_release(loop));
    if (!GetParam().responder) {
        EXPECT_EQ(loop.ended.wait_for(0ms), std::future_status::timeout) << "the exchange was not finished";
        fake_hidapi::push_report(path, packet_of(fake_hidapi::written(path).at(0)));
    }
    EXPECT_EQ(wait(std::move(loop.ended)), LoopEnd::TakenOver);
    EXPECT_EQ(fake_hidapi::written(path).size(), GetParam().written) << "a message was taken after the release";
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
}

// The program's end: every wait is given up, the device read in flight included, and the
// device is closed, once, before the loop's owner completes.
TEST_P(LoopWaitTest, ACancelledLoopGivesUpItsWaitAndClosesTheDeviceOnce) {
    auto loop = waiting();
    loop.cancel();
    EXPECT_THROW(wait(std::move(loop.ended)), boost::system::system_error);
    EXPECT_EQ(fake_hidapi::open_handles(path), 0);
    EXPECT_EQ(fake_hidapi::open_count(path), 1);
    EXPECT_EQ(ignored("read abandoned"), 0u) << "a cancellation is no failed message";
}

// A page that reads slowly: the loop waits for room while 128 answers are unread, and goes on
// with the next message as soon as the page takes one.
TEST_F(DeviceLoopTest, AWaitForRoomEndsOnceThePageTakesAnAnswer) {
    fake_hidapi::set_responder(path, fake_hidapi::echo_responder());
    auto loop = start_loop();
    for (std::uint32_t i = 0; i < 130; ++i) send(loop, frame(i, kCmdMsg, {1}));
    ASSERT_TRUE(fake_hidapi::wait_for_writes(path, 128, kWait));
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(await(loop.outbound.receive()), frame(i, kCmdMsg, {1}));
        EXPECT_TRUE(fake_hidapi::wait_for_writes(path, 129 + i, kWait)) << "the loop did not go on";
    }
    ASSERT_TRUE(request_release(loop));
    EXPECT_EQ(wait(std::move(loop.ended)), LoopEnd::TakenOver);
}

INSTANTIATE_TEST_SUITE_P(Waits, LoopWaitTest, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::usb::testing
