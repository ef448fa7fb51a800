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
    std::size_t buffer_length;
};

class WholeReport : public DeviceTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(WholeReport, FillsExactly64BytesZeroPadded) {
    auto device = open();
    fake_hidapi::push_report(path, counting(GetParam().report_length));
    std::vector<std::uint8_t> buffer(GetParam().buffer_length, 0xEE);

    ASSERT_EQ(read_now(device, buffer), Result<std::size_t>(64));
    auto expected = counting(GetParam().report_length);
    expected.resize(64, 0);
    expected.resize(GetParam().buffer_length, 0xEE);  // nothing beyond the report is touched
    EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeReport,
                         ::testing::Values(ReportCase{64, 64}, ReportCase{10, 64}, ReportCase{64, 200},
                                           ReportCase{1, 128}));

// Every read goes through the coroutine interface here.
asio::awaitable<std::vector<Result<std::size_t>>> read_each(Device& device, std::vector<std::span<std::uint8_t>> buffers) {
    std::vector<Result<std::size_t>> results;
    for (auto buffer : buffers) results.push_back(co_await device.read(buffer));
    co_return results;
}

std::vector<Result<std::size_t>> run_reads(asio::io_context& ctx, Device& device,
                                           std::vector<std::span<std::uint8_t>> buffers) {
    std::vector<Result<std::size_t>> results;
    asio::co_spawn(ctx, read_each(device, std::move(buffers)), [&](std::exception_ptr e, auto r) {
        if (e) std::rethrow_exception(e);
        results = std::move(r);
    });
    ctx.restart();
    ctx.run();
    return results;
}

TEST_F(DeviceTest, PartialReadHandsOutTheRestBeforeAskingForAnotherReport) {
    auto device = open();
    fake_hidapi::push_report(path, counting(64, 1));
    fake_hidapi::push_report(path, counting(64, 101));
    std::vector<std::uint8_t> small(10), rest(64);

    auto results = run_reads(ctx, device, {small, rest});
    EXPECT_EQ(results, (std::vector<Result<std::size_t>>{10, 54}));
    EXPECT_EQ(small, counting(10, 1));
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 54, counting(54, 11).begin()));
    EXPECT_EQ(fake_hidapi::read_count(path), 1);
    EXPECT_EQ(logged(debug, "Sending waker"), 1u);

    std::vector<std::uint8_t> next(64);
    EXPECT_EQ(run_reads(ctx, device, {next}), (std::vector<Result<std::size_t>>{64}));
    EXPECT_EQ(next, counting(64, 101));
    EXPECT_EQ(fake_hidapi::read_count(path), 2);
    EXPECT_EQ(logged(debug, "Sending waker"), 2u);
}

TEST_F(DeviceTest, EmptyBufferCompletesWithZeroAndKeepsTheReport) {
    auto device = open();
    fake_hidapi::push_report(path, counting(64, 1));
    fake_hidapi::push_report(path, counting(64, 101));
    std::vector<std::uint8_t> part(20), whole(64);
    std::span<std::uint8_t> none;

    // Empty before the report has come, and again with a leftover at hand.
    auto results = run_reads(ctx, device, {none, part, none, whole, whole});
    EXPECT_EQ(results, (std::vector<Result<std::size_t>>{0, 20, 0, 44, 64}));
    EXPECT_EQ(part, counting(20, 1));
    EXPECT_EQ(whole, counting(64, 101));
    EXPECT_EQ(fake_hidapi::read_count(path), 2);
}

TEST_F(DeviceTest, ReadThatHidapiAnswersWithNoBytesAsksAgainAndWaitsForAReport) {
    auto device = open();
    fake_hidapi::return_empty_read(path);
    std::optional<Result<std::size_t>> result;
    std::vector<std::uint8_t> buffer(64);
    start_read(device, buffer, result);
    std::thread runner([&] { run(); });

    // The empty read is answered by a second request, which blocks in hidapi.
    ASSERT_TRUE(fake_hidapi::wait_for_blocked_read(path, 10s));
    fake_hidapi::push_report(path, counting(64));
    runner.join();

    EXPECT_EQ(result, Result<std::size_t>(64));
    EXPECT_EQ(buffer, counting(64));
    EXPECT_EQ(fake_hidapi::read_count(path), 2);
    EXPECT_EQ(logged(debug, "Sending waker"), 2u);
}

}  // namespace
}  // namespace hid_transport::testing
