// The devices that answer by themselves, driven through hidapi as the bridge drives them.
#include <thread>

#include "hid_test_support.hpp"

namespace fake_hidapi::testing {
namespace {

const Bytes bridge_cid{0xFF, 0x00, 0xFF, 0x00};

class Wallet : public FakeBus {
protected:
    void SetUp() override {
        FakeBus::SetUp();
        plug({.path = "wallet"});
        set_responder("wallet", u2f_wallet_responder());
        dev = open("wallet");
    }

    // Sends a message and reads the answer back.
    U2fMessage exchange(std::uint8_t cmd, const Bytes& payload, const Bytes& cid = bridge_cid) {
        for (const Bytes& packet : u2f_packets(cid, cmd, payload)) EXPECT_EQ(write_packet(dev.get(), packet), 65);
        return read_u2f_message(dev.get()).value_or(U2fMessage{});
    }

    Handle dev;
};

TEST_F(Wallet, PingEchoesPayloadsUpToTheLongestMessage) {
    for (std::size_t size : {0, 57, 58, 200, 7609}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        const U2fMessage answer = exchange(0x81, payload);
        EXPECT_EQ(answer.cid, bridge_cid);
        EXPECT_EQ(answer.cmd, 0x81);
        EXPECT_EQ(answer.payload, payload) << size;
    }
}

TEST_F(Wallet, InitAnswersTheNonceAndANewChannel) {
    const Bytes broadcast{0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
    const U2fMessage first = exchange(0x86, nonce, broadcast);
    EXPECT_EQ(first.cid, broadcast);
    EXPECT_EQ(first.cmd, 0x86);
    ASSERT_EQ(first.payload.size(), 17u);
    EXPECT_EQ(Bytes(first.payload.begin(), first.payload.begin() + 8), nonce);
    EXPECT_EQ(first.payload[12], 2);     // protocol version
    EXPECT_EQ(first.payload[16], 0x01);  // can wink
    const U2fMessage second = exchange(0x86, nonce, broadcast);
    EXPECT_NE(Bytes(second.payload.begin() + 8, second.payload.begin() + 12),
              Bytes(first.payload.begin() + 8, first.payload.begin() + 12));
}

TEST_F(Wallet, AnswersEachCommandAsAWalletWould) {
    struct Case {
        std::uint8_t cmd;
        Bytes request;
        std::uint8_t answer_cmd;
        Bytes answer;
    };
    const Case cases[] = {
        {0x83, {0x00, 0x03, 0x00, 0x00}, 0x83, {'U', '2', 'F', '_', 'V', '2', 0x90, 0x00}},
        {0x83, {0x00, 0x40, 0x03, 0x00, 0x00, 0x00, 0x40}, 0x83, {0x6D, 0x00}},
        {0x88, {}, 0x88, {}},
        {0x86, {1, 2, 3}, 0xBF, {0x03}},  // INIT needs an 8-byte nonce
        {0x99, {1}, 0xBF, {0x01}},
    };
    for (const Case& c : cases) {
        const U2fMessage answer = exchange(c.cmd, c.request);
        EXPECT_EQ(answer.cid, bridge_cid);
        EXPECT_EQ(answer.cmd, c.answer_cmd) << int(c.cmd);
        EXPECT_EQ(answer.payload, c.answer) << int(c.cmd);
    }
}

TEST_F(Wallet, OutOfOrderContinuationIsAnError) {
    auto request = u2f_packets(bridge_cid, 0x81, Bytes(100, 1));
    request[1][4] = 5;
    for (const Bytes& packet : request) write_packet(dev.get(), packet);
    const Bytes answer = read_packet(dev.get());
    EXPECT_EQ(answer[4], 0xBF);
    EXPECT_EQ(answer[7], 0x04);
}

TEST_F(FakeBus, EchoAnswersEachReportWithItsPacket) {
    plug({.path = "echo"});
    set_responder("echo", echo_responder());
    Handle dev = open("echo");
    for (const Bytes& packet : u2f_packets(bridge_cid, 0x83, Bytes(100, 3))) {
        ASSERT_EQ(write_packet(dev.get(), packet), 65);
        EXPECT_EQ(read_packet(dev.get(), 100), packet);
    }
}

// The code under test reads on one thread and writes on another.
TEST_F(FakeBus, ReaderAndWriterThreadsShareAHandle) {
    plug({.path = "echo"});
    set_responder("echo", echo_responder());
    Handle dev = open("echo");
    constexpr int rounds = 200;
    std::thread reader([&] {
        // Reads block until a report comes, so the reader may start ahead of the writer. With 200
        // rounds the index fits in one byte, and a lost or reordered echo shows at once.
        for (int i = 0; i < rounds; ++i) EXPECT_EQ(read_packet(dev.get())[0], static_cast<std::uint8_t>(i));
    });
    for (int i = 0; i < rounds; ++i) write_packet(dev.get(), {static_cast<std::uint8_t>(i)});
    reader.join();
    EXPECT_EQ(read_count("echo"), rounds);
}

}  // namespace
}  // namespace fake_hidapi::testing
