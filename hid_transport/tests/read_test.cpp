/*
 * Runs Device reads against a fake hidapi and checks what lands in the buffer, how many reports
 * were consumed and whether the reader thread had to help. Completions run only while the
 * io_context runs, so a test that needs a read blocked in hidapi runs the context on a helper
 * thread, waits for the block and only then pushes reports. Counts of log records such as "Sending
 * waker" show how often a read was handed to the reader thread.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <thread>

#include "device_fixture.hpp"

namespace hid_transport::testing {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;

struct ReportCase {
    std::size_t report_length;  // as the device sends it
    // Need not be a multiple of 64: a 200-byte buffer takes three reports and leaves 8 bytes over.
    std::size_t buffer_length;
};

class WholeReports : public DeviceTest, public ::testing::WithParamInterface<ReportCase> {};

// With ReportCase{64, 200}, 200 / 64 gives 3 reports and four are pushed. The read completes with
// 192, bytes 192 to 199 keep their 0xEE, and the fourth report stays unread.
TEST_P(WholeReports, FillTheBufferZeroPaddedAndNothingBeyond) {
    auto device = open();
    const std::size_t reports = GetParam().buffer_length / 64;
    fake_hidapi::Bytes expected;
    for (std::size_t k = 0; k < reports + 1; ++k) {  // one more than the buffer holds
        // The start value differs for each report, even in the largest case where it wraps at 256,
        // so a report that is swapped or repeated shows up in the comparison.
        auto report = counting(GetParam().report_length, static_cast<std::uint8_t>(10 * k + 1));
        fake_hidapi::push_report(path, report);
        // Padded only after the push: the fake device sends the short report, and the zeros exist
        // in the expectation alone.
        report.resize(64, 0);
        if (k < reports) expected.insert(expected.end(), report.begin(), report.end());
    }
    // The 0xEE fill exposes both a missing zero pad and a write past the last whole report.
    std::vector<std::uint8_t> buffer(GetParam().buffer_length, 0xEE);

    ASSERT_EQ(read_now(device, buffer), Result<std::size_t>(64 * reports));
    expected.resize(GetParam().buffer_length, 0xEE);  // the rest of the buffer is not touched
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(fake_hidapi::reports_read(path), static_cast<int>(reports));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeReports,
                         ::testing::Values(ReportCase{64, 64}, ReportCase{10, 64}, ReportCase{64, 200},
                                           ReportCase{1, 128}, ReportCase{64, 64 * 119}));

TEST_F(DeviceTest, ReportsAlreadyWaitingCompleteTheReadWithoutTheReaderThreadButNotInsideTheCall) {
    auto device = open();
    for (std::uint8_t k = 0; k < 3; ++k) fake_hidapi::push_report(path, counting(64, 64 * k));
    std::vector<std::uint8_t> buffer(3 * 64);
    std::optional<Result<std::size_t>> result;
    start_read(device, buffer, result);
    EXPECT_FALSE(result.has_value());  // the handler runs on its executor, later
    run();
    EXPECT_EQ(result, Result<std::size_t>(3 * 64));
    EXPECT_EQ(buffer, counting(3 * 64, 0));
    EXPECT_EQ(logged(debug, "Sending waker"), 0u);
    EXPECT_EQ(logged(debug, "Got notified"), 0u);
}

// The first two reports fill 128 of 320 bytes at once; the last three are pushed only when the
// reader thread is blocked, so the initial look cannot take them.
TEST_F(DeviceTest, ReadTakesWhatIsWaitingThenHandsTheRestToTheReaderThreadInOneRequest) {
    auto device = open();
    fake_hidapi::push_report(path, counting(64, 0));
    fake_hidapi::push_report(path, counting(64, 64));
    std::vector<std::uint8_t> buffer(5 * 64);
    std::optional<Result<std::size_t>> result;
    start_read(device, buffer, result);
    std::thread runner([&] { run(); });
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));
    EXPECT_EQ(fake_hidapi::reports_read(path), 2);
    for (std::uint8_t k = 2; k < 5; ++k) fake_hidapi::push_report(path, counting(64, 64 * k));
    runner.join();

    EXPECT_EQ(result, Result<std::size_t>(5 * 64));
    EXPECT_EQ(buffer, counting(5 * 64, 0));
    // One waker for three remaining reports: the reader thread gathers them all before it
    // completes the read.
    EXPECT_EQ(logged(debug, "Sending waker"), 1u);
    EXPECT_EQ(logged(debug, "Got notified"), 1u);
}

// Every read goes through the coroutine interface here.
asio::awaitable<std::vector<Result<std::size_t>>> read_each(Device& device,
                                                            std::vector<std::span<std::uint8_t>> buffers) {
    std::vector<Result<std::size_t>> results;
    // Each read is awaited before the next starts, so results keep the order of the buffers. The
    // spans and the device are borrowed and must outlive the coroutine.
    for (auto buffer : buffers) results.push_back(co_await device.read(buffer));
    co_return results;
}

std::vector<Result<std::size_t>> run_reads(asio::io_context& ctx, Device& device,
                                           std::vector<std::span<std::uint8_t>> buffers) {
    std::vector<Result<std::size_t>> results;
    // The handler writes to a local by reference, which holds because ctx.run() below returns only
    // after the coroutine has finished. An exception rethrown here comes out of that run().
    asio::co_spawn(ctx, read_each(device, std::move(buffers)), [&](std::exception_ptr e, auto r) {
        if (e) std::rethrow_exception(e);
        results = std::move(r);
    });
    // A context that has run out of work stays stopped; without the restart a second call would
    // return at once with no results.
    ctx.restart();
    ctx.run();
    return results;
}

TEST_F(DeviceTest, BufferShorterThanAReportCompletesWithZeroAndLeavesTheReportsAlone) {
    auto device = open();
    fake_hidapi::push_report(path, counting(64, 1));
    fake_hidapi::push_report(path, counting(64, 101));
    std::vector<std::uint8_t> part(20, 0xEE), almost(63, 0xEE), whole(64), two(128);
    std::span<std::uint8_t> none;

    auto results = run_reads(ctx, device, {none, part, almost, whole});
    EXPECT_EQ(results, (std::vector<Result<std::size_t>>{0, 0, 0, 64}));
    EXPECT_EQ(part, std::vector<std::uint8_t>(20, 0xEE));
    EXPECT_EQ(almost, std::vector<std::uint8_t>(63, 0xEE));
    EXPECT_EQ(whole, counting(64, 1));
    // The three short buffers consumed nothing, so the fourth read got the first report pushed.
    EXPECT_EQ(fake_hidapi::reports_read(path), 1);
    EXPECT_EQ(logged(debug, "Sending waker"), 0u);

    fake_hidapi::push_report(path, counting(64, 201));
    // The 128 bytes are made up of the report left over from before, which must come first, and
    // the one just pushed.
    EXPECT_EQ(run_reads(ctx, device, {two}), (std::vector<Result<std::size_t>>{128}));
    EXPECT_EQ(std::vector<std::uint8_t>(two.begin(), two.begin() + 64), counting(64, 101));
}

TEST_F(DeviceTest, ReadThatHidapiAnswersWithNoBytesIsAskedAgainAndWaitsForAReport) {
    auto device = open();
    std::optional<Result<std::size_t>> result;
    std::vector<std::uint8_t> buffer(64);
    start_read(device, buffer, result);
    std::thread runner([&] { run(); });
    // The look on the caller's thread found nothing; the reader thread waits in hidapi.
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));
    fake_hidapi::return_empty_read(path);
    // That read returns with no bytes, and the reader thread reads again.
    ASSERT_TRUE(eventually([] { return fake_hidapi::read_count(path) == 2; }));
    // The count reaches 2 when the empty read returns, which can be before the reader thread has
    // blocked again.
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));
    fake_hidapi::push_report(path, counting(64));
    runner.join();

    EXPECT_EQ(result, Result<std::size_t>(64));
    EXPECT_EQ(buffer, counting(64));
    // The three reads are the initial look, the empty one and the one that brought the report.
    EXPECT_EQ(fake_hidapi::read_count(path), 3);
    EXPECT_EQ(logged(debug, "Sending waker"), 1u);
}

}  // namespace
}  // namespace hid_transport::testing
