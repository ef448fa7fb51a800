#include "logging/descriptor_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace lv = spdlog::level;

// A pipe whose read end is drained into a string by a thread of its own, from the start
// or once `start_reading()` is called; `text()` closes the write end and returns everything
// written.
class Pipe {
public:
    enum Reader { reading, not_reading };

    explicit Pipe(Reader reader = reading) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        if (reader == reading) start_reading();
    }
    ~Pipe() {
        close_writer();
        if (reader_.joinable()) reader_.join();
        ::close(read_fd_);
    }
    int fd() const { return write_fd_; }
    void start_reading() {
        reader_ = std::thread([this] {
            char chunk[4096];
            for (ssize_t n; (n = ::read(read_fd_, chunk, sizeof chunk)) > 0;)
                text_.append(chunk, static_cast<std::size_t>(n));
        });
    }
    std::string text() {
        close_writer();
        reader_.join();
        return text_;
    }

private:
    void close_writer() {
        if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
    }
    int read_fd_ = -1, write_fd_ = -1;
    std::string text_;
    std::thread reader_;
};

std::shared_ptr<spdlog::logger> logger_on(int fd, bool colour, bool prefix,
                                          logging::RecordQueue::Limits limits = logging::DescriptorSink::kQueueLimits) {
    auto logger = std::make_shared<spdlog::logger>(
        "korvel_bridge::web", std::make_shared<logging::DescriptorSink>(fd, colour, prefix, limits));
    logger->set_level(lv::trace);
    return logger;
}

struct LineCase {
    lv::level_enum level;
    bool colour;
    bool prefix;
    const char* expected;  // a regular expression; TIME stands for the record's time
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << lv::to_string_view(c.level).data() << (c.colour ? " colour" : "") << (c.prefix ? " prefix" : "");
}

class LineTest : public testing::TestWithParam<LineCase> {};

TEST_P(LineTest, IsTheRecordWithItsPriorityAndColourWhereAsked) {
    Pipe pipe;
    logger_on(pipe.fd(), GetParam().colour, GetParam().prefix)->log(GetParam().level, "Client connected");
    std::string pattern =
        std::regex_replace(GetParam().expected, std::regex("TIME"), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    std::string text = pipe.text();
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
}

INSTANTIATE_TEST_SUITE_P(
    PriorityAndColour, LineTest,
    testing::Values(
        LineCase{lv::info, false, false, R"(\[TIME INFO  korvel_bridge::web\] Client connected\n)"},
        LineCase{lv::err, false, true, R"(<3>\[TIME ERROR korvel_bridge::web\] Client connected\n)"},
        LineCase{lv::warn, false, true, R"(<4>\[TIME WARN  korvel_bridge::web\] Client connected\n)"},
        LineCase{lv::info, false, true, R"(<6>\[TIME INFO  korvel_bridge::web\] Client connected\n)"},
        LineCase{lv::debug, false, true, R"(<7>\[TIME DEBUG korvel_bridge::web\] Client connected\n)"},
        LineCase{lv::trace, false, true, R"(<7>\[TIME TRACE korvel_bridge::web\] Client connected\n)"},
        // Only the level is coloured, in the colours of a terminal sink.
        LineCase{lv::info, true, false, "\\[TIME \x1b\\[32mINFO \x1b\\[m korvel_bridge::web\\] Client connected\n"},
        LineCase{lv::err, true, true,
                 "<3>\\[TIME \x1b\\[31m\x1b\\[1mERROR\x1b\\[m korvel_bridge::web\\] Client connected\n"},
        LineCase{lv::debug, true, false, "\\[TIME \x1b\\[36mDEBUG\x1b\\[m korvel_bridge::web\\] Client connected\n"}));

// Records logged from several threads at once each arrive whole and in their thread's order
// (with room for all of them: none is dropped).
TEST(DescriptorSink, RecordsUpToPipeBufStayWholeUnderConcurrentWriters) {
    constexpr int threads = 8, records = 500;
    constexpr std::size_t framing = sizeof "<6>[2026-12-22T02:44:29Z INFO  korvel_bridge::web] " + sizeof " t99 r9999 ";
    Pipe pipe;
    auto logger = logger_on(pipe.fd(), false, true, {threads * records * PIPE_BUF, threads * records});
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int r = 0; r < records; ++r) {
                // Lengths up to the whole of PIPE_BUF, newline included.
                std::size_t fill = (static_cast<std::size_t>(r) * 97) % (PIPE_BUF - framing);
                logger->info("t{} r{} {}", t, r, std::string(fill, static_cast<char>('a' + t)));
            }
        });
    for (auto& w : writers) w.join();
    logger.reset();  // its sink writes out what is queued
    std::string text = pipe.text();

    std::regex line(R"(<6>\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  korvel_bridge::web\] t(\d) r(\d+) ([a-z]*))");
    std::map<int, int> next_record;  // each thread's records arrive in its own order
    std::size_t start = 0, lines = 0, longest = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        std::string record = text.substr(start, end - start);
        longest = std::max(longest, record.size() + 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(record, m, line)) << "line " << lines << " torn: " << record.substr(0, 120);
        int t = std::stoi(m[1]), r = std::stoi(m[2]);
        ASSERT_EQ(r, next_record[t]++) << "thread " << t;
        ASSERT_EQ(m[3].str(),
                  std::string((static_cast<std::size_t>(r) * 97) % (PIPE_BUF - framing), static_cast<char>('a' + t)));
    }
    EXPECT_EQ(start, text.size()) << "text after the last newline";
    EXPECT_EQ(lines, static_cast<std::size_t>(threads * records));
    EXPECT_GT(longest, PIPE_BUF - 100u) << "the test should reach PIPE_BUF";
    EXPECT_LE(longest, static_cast<std::size_t>(PIPE_BUF));
}

// A record larger than the pipe's whole buffer is written out in full, not cut at what the
// first write took.
TEST(DescriptorSink, WritesARecordLargerThanThePipeInFull) {
    Pipe pipe;
    std::string payload(1 << 20, 'x');
    logger_on(pipe.fd(), false, false)->debug("WS TX: {}", payload);
    std::string text = pipe.text();
    ASSERT_TRUE(text.ends_with("] WS TX: " + payload + "\n")) << text.size();
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

constexpr const char* kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

// Whoever logs never waits for a reader that has stopped: records that find the queue full
// are dropped, and once the pipe is read again a warning in the record format says how many
// were lost since the last warning, before the first record after it, and that the log was
// not read, as most were lost while it stalled; the records around it are whole.
TEST(DescriptorSink, AReaderThatStopsHoldsUpNoLoggerAndLearnsWhatWasLost) {
    constexpr int records = 20000;
    Pipe pipe(Pipe::not_reading);
    auto logger = logger_on(pipe.fd(), false, true, {64 * 1024, 256});
    auto logged = std::async(std::launch::async, [&] {
        for (int r = 0; r < records; ++r)
            logger->info("r{} {}", r, std::string(static_cast<std::size_t>(r % 300), 'x'));
    });
    bool finished = logged.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    pipe.start_reading();  // lets a logger that does wait go on, so that the test ends
    ASSERT_TRUE(finished) << "logging waited for the pipe's reader";
    logger.reset();
    std::string text = pipe.text();

    std::regex record(std::string(R"(<6>\[)") + kTime + R"( INFO  korvel_bridge::web\] r(\d+) (x*))");
    std::regex notice(std::string(R"(<4>\[)") + kTime +
                      R"( WARN  logging\] (\d+) log records dropped: (the log was not read|)"
                      R"(the log is read too slowly for what is logged))");
    int written = 0, counted = 0, last = -1, notices = 0;
    bool after_notice = false;
    std::string last_cause;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        std::smatch m;
        if (std::regex_match(line, m, notice)) {
            ASSERT_GT(std::stoi(m[1]), 0);
            counted += std::stoi(m[1]);
            after_notice = true;
            last_cause = m[2];
            ++notices;
        } else {
            ASSERT_TRUE(std::regex_match(line, m, record)) << "torn: " << line.substr(0, 120);
            const int r = std::stoi(m[1]);
            ASSERT_GT(r, last) << "out of order";
            ASSERT_GE(r, written + counted) << "more counted than lost";
            if (after_notice) {
                ASSERT_EQ(r, written + counted) << "a warning that leaves out losses before it";
            }
            ASSERT_EQ(m[2].length(), r % 300);
            last = r;
            ++written;
            after_notice = false;
        }
    }
    EXPECT_EQ(start, text.size()) << "text after the last newline";
    EXPECT_EQ(written + counted, records) << "every record written or counted";
    EXPECT_GT(notices, 0);
    EXPECT_EQ(last_cause, "the log was not read");
}

// A file is never taken for a log that is not read: here most records are lost while the
// writer writes one long record to it, as while a disk falls behind, and the warning says that
// the log is taken too slowly.
TEST(DescriptorSink, AFileIsNeverTakenForAnUnreadLog) {
    char path[] = "/tmp/korvel-descriptor-sink-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    {
        auto logger = logger_on(fd, false, false, {64 << 20, 1});
        logger->debug("WS TX: {}", std::string(32 << 20, 'x'));  // milliseconds to write
        std::vector<std::thread> loggers;
        for (int t = 0; t < 8; ++t)
            loggers.emplace_back([&] {
                for (int r = 0; r < 200; ++r) logger->info("r{}", r);
            });
        for (auto& l : loggers) l.join();
    }  // the sink goes with the logger, and writes out what is left
    const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
    std::string tail(std::min<std::size_t>(size, 1 << 20), '\0');
    ASSERT_EQ(::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    EXPECT_EQ(tail.find("the log was not read"), std::string::npos);
    EXPECT_NE(tail.find("log records dropped: the log is read too slowly for what is logged"), std::string::npos)
        << "nothing was dropped: the test did not load the file enough";
}

// At exit, a reader that has stopped holds the flush only briefly; what it dropped is still
// reported if the reader comes back.
TEST(DescriptorSink, FlushWaitsForAStoppedReaderOnlyBriefly) {
    Pipe pipe(Pipe::not_reading);
    auto logger = logger_on(pipe.fd(), false, false);
    for (int r = 0; r < 2000; ++r) logger->info("r{} {}", r, std::string(100, 'x'));  // more than the pipe holds
    auto began = std::chrono::steady_clock::now();
    logger->flush();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    pipe.start_reading();
    logger.reset();
    EXPECT_TRUE(std::regex_search(pipe.text(),
                                  std::regex(R"(WARN  logging\] \d+ log records dropped: the log was not read\n)")));
}

TEST(DescriptorSink, KeepsItsFormat) {
    logging::DescriptorSink sink(STDERR_FILENO, false, false);
    EXPECT_THROW(sink.set_pattern("%v"), spdlog::spdlog_ex);
}

struct JournalCase {
    const char* name;
    std::string value;  // DEV and INO stand for the pipe's device and inode
    bool expected;
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalStreamTest : public testing::TestWithParam<JournalCase> {};

TEST_P(JournalStreamTest, NamesTheDescriptorOnlyByItsOwnDeviceAndInode) {
    Pipe pipe;
    struct stat st{};
    ASSERT_EQ(::fstat(pipe.fd(), &st), 0);
    std::string value = std::regex_replace(GetParam().value, std::regex("DEV"), std::to_string(st.st_dev));
    value = std::regex_replace(value, std::regex("INO"), std::to_string(st.st_ino));
    EXPECT_EQ(logging::is_journal_stream(pipe.fd(), value), GetParam().expected) << value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, JournalStreamTest,
    testing::Values(JournalCase{"same", "DEV:INO", true}, JournalCase{"other_inode", "DEV:1INO", false},
                    JournalCase{"other_device", "1DEV:INO", false}, JournalCase{"empty", "", false},
                    JournalCase{"no_colon", "DEVINO", false}, JournalCase{"no_inode", "DEV:", false},
                    JournalCase{"trailing", "DEV:INO:", false}, JournalCase{"blank", "DEV: INO", false},
                    JournalCase{"signed", "DEV:+INO", false}),
    [](const auto& info) { return info.param.name; });

TEST(JournalStream, UnsetIsNeverTheJournal) {
    Pipe pipe;
    EXPECT_FALSE(logging::is_journal_stream(pipe.fd(), std::nullopt));
}

}  // namespace
