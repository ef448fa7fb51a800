// The devices that answer by themselves, driven through hidapi as the bridge drives them.
#include <thread>

#include "hid_test_support.hpp"

namespace fake_hidapi::testing {
namespace {

const Bytes bridge_cid{0xFF, 0x00, 0xFF, 0x00};

// A U2F HID message cut into packets, written independently of the responder's framing.
std::vector<Bytes> packets(const Bytes& cid, std::uint8_t cmd, const Bytes& payload) {
    std::vector<Bytes> out;
    std::size_t offset = 0;
    // seq -1 stands for the first packet, so an empty payload still yields one packet.
    // Continuations then count from 0.
    for (int seq = -1; seq < 0 || offset < payload.size(); ++seq) {
        Bytes packet = cid;
        if (seq < 0) {
            packet.insert(packet.end(), {cmd, static_cast<std::uint8_t>(payload.size() >> 8),
                                         static_cast<std::uint8_t>(payload.size())});
        } else {
            packet.push_back(static_cast<std::uint8_t>(seq));
        }
        // The head takes 7 bytes in the first packet (channel, command, two length bytes, high
        // byte first) and 5 in the others, leaving 57 and 59 for payload. A 200-byte payload is
        // cut into 57 + 59 + 59 + 25.
        const std::size_t n = std::min(payload.size() - offset, 64 - packet.size());
        packet.insert(packet.end(), payload.begin() + static_cast<long>(offset),
                      payload.begin() + static_cast<long>(offset + n));
        offset += n;
        packet.resize(64, 0);
        out.push_back(packet);
    }
    return out;
}

// An answer put together from its packets, its payload cut to the announced length so the zero
// padding is gone.
struct Answer {
    Bytes cid;
    std::uint8_t cmd;
    Bytes payload;
};

// A bus with one answering wallet and a handle open on it. The handle is a member, so it closes in
// the fixture's destructor, after TearDown has reset the bus.
class Wallet : public FakeBus {
protected:
    void SetUp() override {
        FakeBus::SetUp();
        plug({.path = "wallet"});
        set_responder("wallet", u2f_wallet_responder());
        dev = open("wallet");
    }

    // Sends a message and reads the answer back, checking its framing packet by packet.
    Answer exchange(std::uint8_t cmd, const Bytes& payload, const Bytes& cid = bridge_cid) {
        // The whole request is written before anything is read; 65 is the 64-byte packet plus the
        // report id.
        for (const Bytes& packet : packets(cid, cmd, payload)) EXPECT_EQ(write_packet(dev.get(), packet), 65);
        const Bytes first = read_packet(dev.get());
        EXPECT_EQ(first.size(), 64u);
        Answer answer{Bytes(first.begin(), first.begin() + 4), first[4], {}};
        // The length covers the whole message, not this packet: 0x00 0xC8 means 200, of which 57
        // bytes are here and 143 follow.
        const std::size_t length = (std::size_t{first[5]} << 8) | first[6];
        answer.payload.assign(first.begin() + 7,
                              first.begin() + 7 + static_cast<long>(std::min<std::size_t>(length, 57)));
        // Continuations must carry the same channel and count up from 0. A length of 57 or less
        // never enters the loop, while 58 needs one continuation for a single byte.
        for (std::uint8_t seq = 0; answer.payload.size() < length; ++seq) {
            const Bytes next = read_packet(dev.get());
            EXPECT_EQ(Bytes(next.begin(), next.begin() + 4), answer.cid);
            EXPECT_EQ(next[4], seq);
            const std::size_t n = std::min<std::size_t>(length - answer.payload.size(), 59);
            answer.payload.insert(answer.payload.end(), next.begin() + 5, next.begin() + 5 + static_cast<long>(n));
        }
        return answer;
    }

    Handle dev;
};

TEST_F(Wallet, PingEchoesPayloadsUpToTheLongestMessage) {
    // The sizes sit at the framing's edges: nothing, a first packet exactly full, one byte over,
    // several packets, and 7609 = 57 + 128 * 59, which uses sequence numbers 0 to 127.
    for (std::size_t size : {0, 57, 58, 200, 7609}) {
        Bytes payload(size);
        // The pattern repeats only after 256 bytes, so payload pieces that are lost or swapped
        // change the comparison.
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        const Answer answer = exchange(0x81, payload);
        EXPECT_EQ(answer.cid, bridge_cid);
        EXPECT_EQ(answer.cmd, 0x81);
        EXPECT_EQ(answer.payload, payload) << size;
    }
}

TEST_F(Wallet, InitAnswersTheNonceAndANewChannel) {
    const Bytes broadcast{0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
    const Answer first = exchange(0x86, nonce, broadcast);
    EXPECT_EQ(first.cid, broadcast);
    EXPECT_EQ(first.cmd, 0x86);
    // 8 bytes of nonce, 4 of the new channel, then 5 more, of which the first and the last are
    // checked below.
    ASSERT_EQ(first.payload.size(), 17u);
    EXPECT_EQ(Bytes(first.payload.begin(), first.payload.begin() + 8), nonce);
    EXPECT_EQ(first.payload[12], 2);     // protocol version
    EXPECT_EQ(first.payload[16], 0x01);  // can wink
    // Same nonce and same broadcast channel, so the differing channel bytes show that each INIT
    // hands out a fresh one.
    const Answer second = exchange(0x86, nonce, broadcast);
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
    // These go out on bridge_cid with no INIT before them, so the wallet must answer on a channel
    // it never handed out. Refusals come back as command 0xBF with a one-byte error code.
    const Case cases[] = {
        {0x83, {0x00, 0x03, 0x00, 0x00}, 0x83, {'U', '2', 'F', '_', 'V', '2', 0x90, 0x00}},
        {0x83, {0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x40}, 0x83, {0x6D, 0x00}},
        {0x88, {}, 0x88, {}},
        {0x86, {1, 2, 3}, 0xBF, {0x03}},  // INIT needs an 8-byte nonce
        {0x99, {1}, 0xBF, {0x01}},
    };
    for (const Case& c : cases) {
        const Answer answer = exchange(c.cmd, c.request);
        EXPECT_EQ(answer.cid, bridge_cid);
        // Cast to int so that a failure prints the command as a number and not as a character.
        EXPECT_EQ(answer.cmd, c.answer_cmd) << int(c.cmd);
        EXPECT_EQ(answer.payload, c.answer) << int(c.cmd);
    }
}

TEST_F(Wallet, OutOfOrderContinuationIsAnError) {
    auto request = packets(bridge_cid, 0x81, Bytes(100, 1));
    // 100 bytes make two packets, and byte 4 of the second is its sequence number, which should be
    // 0.
    request[1][4] = 5;
    for (const Bytes& packet : request) write_packet(dev.get(), packet);
    const Bytes answer = read_packet(dev.get());
    EXPECT_EQ(answer[4], 0xBF);
    // Byte 7 is the first payload byte after the 7-byte head, here the error code.
    EXPECT_EQ(answer[7], 0x04);
}

TEST_F(FakeBus, EchoAnswersEachReportWithItsPacket) {
    plug({.path = "echo"});
    set_responder("echo", echo_responder());
    Handle dev = open("echo");
    for (const Bytes& packet : packets(bridge_cid, 0x83, Bytes(100, 3))) {
        ASSERT_EQ(write_packet(dev.get(), packet), 65);
        // Asks for up to 100 bytes so that an answer longer than the 64-byte packet, such as one
        // with the report id still in front, would show as a mismatch.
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
