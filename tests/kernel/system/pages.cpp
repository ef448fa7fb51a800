// The pages' side of the checks on the booted system: one action against the bridge that the
// user's service runs on 127.0.0.1:8178. Prints nothing (first-answer: the time it took) and
// exits 0 when the action holds; otherwise prints why and exits 1. Every wait ends within 5 s.
//
//   system-page listed NODE          the one wallet listed is NODE (/dev/hidrawN), a Korvel02
//   system-page unlisted             no wallet is listed
//   system-page exchange NODE        a page exchanges PINGs and a U2F_VERSION with the wallet
//   system-page foreign-origin       a request from a foreign page's origin is refused with 403
//   system-page first-answer NODE    a loopback page's request for the device list is answered
//                                    with NODE alone; prints the milliseconds from the connect to
//                                    the answer
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/status.hpp>

#include "../frames.hpp"
#include "../page.hpp"

namespace kernel_tier {
namespace {

const Bytes kVersionRequest{0x00, 0x03, 0x00, 0x00};  // U2F_VERSION, no data
const Bytes kVersionAnswer{'U', '2', 'F', '_', 'V', '2', 0x90, 0x00};

asio::awaitable<void> exchange(const std::string& node) {
    Page page = co_await Page::open(percent_encoded(node));
    std::uint32_t cid = 0x01020304;
    for (std::size_t size : {57, 7019}) {  // one packet, the most that fits
        const Bytes frame = single_frame(cid, kPing, random_bytes(size));
        if (co_await page.exchange(frame) != frame) throw Failure("PING of " + std::to_string(size) + " bytes");
        cid += 0x01010101;
    }
    const Bytes answer = co_await page.exchange(single_frame(cid, kMsg, kVersionRequest));
    if (answer != single_frame(cid, kMsg, kVersionAnswer)) throw Failure("MSG U2F_VERSION: answer " + show(answer));
    co_await page.close();
}

asio::awaitable<void> run(std::vector<std::string> args) {
    const std::string& action = args.at(0);
    if (action == "listed" && args.size() == 2) {
        const DeviceList wanted{{percent_encoded(args[1]), "Korvel02"}};
        co_await poll_list([&](const DeviceList& devices) { return devices == wanted; }, args[1] + " alone");
    } else if (action == "unlisted") {
        co_await poll_list([](const DeviceList& devices) { return devices.empty(); }, "no wallet");
    } else if (action == "exchange" && args.size() == 2) {
        co_await exchange(args[1]);
    } else if (action == "first-answer" && args.size() == 2) {
        const auto began = std::chrono::steady_clock::now();
        const auto reply = co_await get("/api/v1/devices", "http://127.0.0.1:8000");
        const auto took = std::chrono::steady_clock::now() - began;
        if (reply.result() != beast::http::status::ok)
            throw Failure("the device list was answered " + std::to_string(reply.result_int()));
        if (reply.body() != R"({"devices":[{"path":")" + percent_encoded(args[1]) + R"(","product":"Korvel02"}]})")
            throw Failure("the first answer lists " + reply.body());
        std::printf("%lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    } else if (action == "foreign-origin") {
        const auto reply = co_await get("/api/v1/devices", "https://foreign.example");
        if (reply.result() != beast::http::status::forbidden)
            throw Failure("a foreign origin was answered " + std::to_string(reply.result_int()));
    } else {
        throw Failure("usage: system-page listed NODE | unlisted | exchange NODE | foreign-origin | first-answer NODE");
    }
}

}  // namespace
}  // namespace kernel_tier

int main(int argc, char** argv) {
    if (argc < 2) {
        std::puts("usage: system-page ACTION [NODE]");
        return 1;
    }
    boost::asio::io_context context;
    int status = 1;
    boost::asio::co_spawn(context, kernel_tier::run({argv + 1, argv + argc}), [&](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
            status = 0;
        } catch (const std::exception& failure) {
            std::printf("%s\n", failure.what());
        }
    });
    context.run();
    return status;
}
