// quillan-board on a noisy line: a seed replays the same damage, the log
// names every damaged reply, and the rates are checked as options.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"

#ifndef QUILLAN_BOARD_BIN
#error "these tests need the quillan-board target"
#endif

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr size_t READ_REPLY_BYTES = 10 + 128;

struct Exchange {
    Bytes received;                  // every byte that came back, in order
    std::vector<std::string> noise;  // the log's noise lines, without their times
};

// Sends `count` memory reads to a board on a noisy line, one after the other,
// and keeps what comes back. The board answers the bytes it gets in order, so
// what comes back does not depend on how fast it comes.
Exchange read_through_noise(const std::vector<std::string>& noise_options, int count)
{
    TempDir dir;
    std::vector<std::string> argv = {QUILLAN_BOARD_BIN, "--log", dir.file("board.log")};
    argv.insert(argv.end(), noise_options.begin(), noise_options.end());
    Exchange ex;
    {
        Process board(argv);
        SerialEnd line(board.first_line(10s));
        for (int i = 0; i < count; ++i) {
            const uint32_t addr = 0x08010200 + 128 * static_cast<uint32_t>(i);
            line.write(make_frame(CLASS_READ, CMD_MEM_READ,
                                  {0x80, static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                                   static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)},
                                  static_cast<uint8_t>(i & 0x0F), 1, 0));
            const Bytes got = line.read_for(20ms, 1s);
            ex.received.insert(ex.received.end(), got.begin(), got.end());
        }
        const Bytes rest = line.read_for(300ms, 3s);
        ex.received.insert(ex.received.end(), rest.begin(), rest.end());
        board.close_stdin();
        EXPECT_EQ(board.wait(10s).status, 0);
    }
    std::ifstream log(dir.file("board.log"));
    std::string entry;
    while (std::getline(log, entry))
        if (entry.find(" noise ") != std::string::npos) ex.noise.push_back(entry.substr(entry.find(' ') + 1));
    return ex;
}

bool intact_read_reply(const uint8_t* b)
{
    const uint16_t crc = crc16(b, READ_REPLY_BYTES - 2);
    return b[READ_REPLY_BYTES - 2] == (crc >> 8) && b[READ_REPLY_BYTES - 1] == (crc & 0xFF);
}

TEST(NoisyBoard, TheSameSeedDamagesTheSameBytes)
{
    const std::vector<std::string> noise = {"--ber", "1e-3", "--lose", "1e-3", "--extra", "1e-3", "--seed", "99"};
    const Exchange first = read_through_noise(noise, 60);
    const Exchange second = read_through_noise(noise, 60);
    EXPECT_EQ(first.received, second.received);
    EXPECT_EQ(first.noise, second.noise);
    EXPECT_FALSE(first.noise.empty());

    std::vector<std::string> other = noise;
    other.back() = "100";
    EXPECT_NE(read_through_noise(other, 60).received, first.received);
}

// With bit errors alone every reply keeps its 138 bytes and a damaged one
// fails its CRC, so every reply that arrives damaged must have its noise
// line, and no other.
TEST(NoisyBoard, TheLogNamesEveryDamagedReply)
{
    // Unpaced, and with the modelled UART, whose board reads the next request right after a reply.
    for (const std::vector<std::string>& pace : {std::vector<std::string>{}, std::vector<std::string>{"--baud", "115200"}}) {
        std::vector<std::string> options = {"--ber", "5e-4", "--seed", "7"};
        options.insert(options.end(), pace.begin(), pace.end());
        const int requests = 100;
        const Exchange ex = read_through_noise(options, requests);
        ASSERT_EQ(ex.received.size() % READ_REPLY_BYTES, 0u);
        const size_t replies = ex.received.size() / READ_REPLY_BYTES;
        size_t damaged = 0;
        for (size_t i = 0; i < replies; ++i)
            if (!intact_read_reply(ex.received.data() + i * READ_REPLY_BYTES)) ++damaged;
        const size_t missing = requests - replies;  // requests the noise spoiled
        size_t tx_lines = 0, rx_lines = 0;
        for (const std::string& n : ex.noise) {
            if (n.rfind("noise tx ", 0) == 0) ++tx_lines;
            if (n.rfind("noise rx ", 0) == 0) ++rx_lines;
        }
        EXPECT_GT(damaged, 0u);
        EXPECT_EQ(tx_lines, damaged);
        EXPECT_GT(rx_lines, 0u);
        EXPECT_GE(missing, rx_lines);  // a damaged request is never answered
    }
}

TEST(NoisyBoard, RatesAndSeedsAreChecked)
{
    struct Case {
        std::vector<std::string> options;
        bool accepted;
    };
    const Case cases[] = {
        {{"--ber", "1e-5", "--lose", "0", "--extra", "0.5", "--seed", "0x10"}, true},
        {{"--ber", "1"}, false},
        {{"--lose", "-0.1"}, false},
        {{"--extra", "often"}, false},
        {{"--seed", "-3"}, false},
        {{"--seed", "12x"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QUILLAN_BOARD_BIN};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Process board(argv);
        if (c.accepted) {
            EXPECT_EQ(board.first_line(10s).rfind("/dev/", 0), 0u) << c.options[0];
            board.close_stdin();
            EXPECT_EQ(board.wait(10s).status, 0);
        } else {
            const RunResult r = board.wait(10s);
            EXPECT_EQ(r.status, 1) << c.options[0] << " " << c.options[1];
            EXPECT_NE(r.err.find("quillan-board: "), std::string::npos) << r.err;
        }
    }
}

}  // namespace
