// Boards and stations on another machine: the real binaries through a real
// ser2net on 127.0.0.1, in Telnet RFC 2217 mode and raw, next to local ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/board_session.h"
#include "tests/fixtures/null_modem.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"
#include "tests/fixtures/ser2net.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The connection options docs/remote-ports.md recommends for quillan.
const Ser2net::Tuning kRecommended{true, "    chardelay: false\n"};

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
}

// Image bytes with what Telnet must carry untouched: 0xFF (its IAC) alone
// and doubled, and CR NUL.
Bytes telnet_hostile_image(size_t n)
{
    Bytes image = image_bytes(n, 11);
    for (size_t i = 0; i + 4 < n; i += 97) {
        image[i] = 0xFF;
        image[i + 1] = 0xFF;
        image[i + 2] = 0x0D;
        image[i + 3] = 0x00;
    }
    return image;
}

}  // namespace

// The same update, console text and flash as on the local line, through each mode.
TEST(RemotePortE2E, UpdateWithVerifyThroughEachMode)
{
    SKIP_WITHOUT_SER2NET();
    const Bytes image = telnet_hostile_image(9 * 1024 + 33);
    const Bytes before = patterned_flash();
    TempDir work;
    write_file(work.file("fw.bin"), image);
    std::string local_text;
    {
        TempDir dir;
        BoardSession board(dir, {"--state", "app"}, before);
        const RunResult r = run_program({QUILLAN_BIN, "-p", board.port(), "-r", "fw.bin", "-v"}, work.path());
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        local_text = replaced(r.out, board.port(), "PORT");
    }
    for (const bool rfc2217 : {true, false}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "raw");
        TempDir dir;
        BoardSession board(dir, {"--state", "app"}, before);
        Ser2net server(dir, {{board.port(), rfc2217}});
        const RunResult r = run_program({QUILLAN_BIN, "-p", server.url(0), "-r", "fw.bin", "-v"}, work.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(replaced(r.out, server.url(0), "PORT"), local_text);
        EXPECT_TRUE(board.flash() == flash_after_update(before, image));
    }
}

TEST(RemotePortE2E, ReadOutThroughRfc2217)
{
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    Bytes flash = patterned_flash();
    // 0xFF in the board's answers too.
    std::fill(flash.begin() + 0x100, flash.begin() + 0x180, 0xFF);
    BoardSession board(dir, {"--state", "boot"}, flash);
    Ser2net server(dir, {{board.port(), true}});
    const RunResult r = run_program({QUILLAN_BIN, "-p", server.url(0), "-w", "out.bin", "-g", "0x08000000", "-l", "0x1000"},
                                    dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir.file("out.bin")) == Bytes(flash.begin(), flash.begin() + 0x1000));
}

// The serving station's port is the remote one; the master is local.
TEST(RemotePortE2E, PutAndGetThroughAServingStationBehindSer2net)
{
    SKIP_WITHOUT_SER2NET();
    NullModem line;
    TempDir serve_dir, put_dir, get_dir;
    Ser2net server(serve_dir, {{line.b_path(), true}});
    Process station({QUILLAN_BIN, "-s", "-p", server.url(0)}, serve_dir.path());
    ASSERT_TRUE(station.wait_for_output("Waiting for incoming connection", 10s));
    Bytes content(40 * 1024 + 5);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i % 7 == 0 ? 0xFF : i * 13);
    write_file(put_dir.file("f.bin"), content);
    const RunResult put = run_program({QUILLAN_BIN, "-p", line.a_path(), "-W", "f.bin"}, put_dir.path());
    EXPECT_EQ(put.status, 0) << put.out;
    EXPECT_TRUE(read_file(serve_dir.file("f.bin")) == content);
    const RunResult get = run_program({QUILLAN_BIN, "-p", line.a_path(), "-R", "f.bin"}, get_dir.path());
    EXPECT_EQ(get.status, 0) << get.out;
    EXPECT_TRUE(read_file(get_dir.file("f.bin")) == content);
    station.send_stdin("q");
    EXPECT_EQ(station.wait(10s).status, 0);
}

TEST(RemotePortE2E, TwoRemoteBoardsAndOneLocalInOneRun)
{
    SKIP_WITHOUT_SER2NET();
    const Bytes image = telnet_hostile_image(6 * 1024 + 1);
    const Bytes before = patterned_flash();
    TempDir work, d0, d1, d2;
    write_file(work.file("fw.bin"), image);
    BoardSession b0(d0, {"--state", "app"}, before), b1(d1, {"--state", "app"}, before), b2(d2, {"--state", "app"}, before);
    Ser2net server(work, {{b0.port(), true}, {b1.port(), false}});
    const std::string ports = server.url(0) + "," + server.url(1) + "," + b2.port();
    const RunResult r = run_program({QUILLAN_BIN, "-r", "fw.bin", "-v", "-p", ports, "--events", "ev.json"},
                                    work.path(), 120s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Remote ports are named as given, on the console and in the events.
    EXPECT_TRUE(has(r.out, "[" + server.url(0) + "] Serial Config: " + server.url(0) + " 115200 8N1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[" + server.url(1) + "] ")) << r.out;
    std::ifstream events(work.file("ev.json"));
    const std::string ev((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(has(ev, "\"" + server.url(0) + "\"") && has(ev, "\"" + server.url(1) + "\"")) << ev;
    EXPECT_TRUE(b0.flash() == flash_after_update(before, image));
    EXPECT_TRUE(b1.flash() == flash_after_update(before, image));
    EXPECT_TRUE(b2.flash() == flash_after_update(before, image));
}

// -b reaches the remote port: the pty the server drives has the rate while
// the station serves (the server puts the old one back when the connection ends).
TEST(RemotePortE2E, ARateChangeReachesTheRemotePty)
{
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    PtyPair pty;
    Ser2net server(dir, {{pty.slave_path(), true}});
    Process station({QUILLAN_BIN, "-s", "-b", "57600", "-p", server.url(0)}, dir.path());
    ASSERT_TRUE(station.wait_for_output("Serial Config: " + server.url(0) + " 57600 8N1\n", 10s));
    ASSERT_TRUE(station.wait_for_output("Waiting for incoming connection", 10s));
    termios t{};
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);  // a pty master reports its slave's settings
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    station.send_stdin("q");
    EXPECT_EQ(station.wait(10s).status, 0);
}

// The server dies during an update: that board's run ends at once with the
// lost-port line, the local board's update goes on to the end.
TEST(RemotePortE2E, ServerKilledMidUpdate)
{
    SKIP_WITHOUT_SER2NET();
    const Bytes image = image_bytes(48 * 1024, 5);
    const Bytes before = patterned_flash();
    TempDir work, d0, d1;
    write_file(work.file("fw.bin"), image);
    // Paced at the line's rate, so that the update is still running when the server dies.
    BoardSession remote(d0, {"--state", "app", "--baud", "115200"}, before);
    BoardSession local(d1, {"--state", "app", "--baud", "115200"}, before);
    auto server = std::make_unique<Ser2net>(work, std::vector<Ser2net::Export>{{remote.port(), true}});
    const std::string url = server->url(0);
    Process run({QUILLAN_BIN, "-r", "fw.bin", "-v", "-p", url + "," + local.port()}, work.path());
    ASSERT_TRUE(run.wait_for_output("[" + url + "] Bytes sent: ", 30s));
    server->kill();
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.wait_for_output("[" + url + "] Lost the serial port " + url + ": ", 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
    const RunResult r = run.wait(120s);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(local.flash() == flash_after_update(before, image));
}

// What the command line says when a remote port cannot be used: one line,
// status 1 for a malformed address, 3 for one that cannot be reached.
TEST(RemotePortE2E, UnusableAddresses)
{
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    PtyPair pty;
    Ser2net raw(dir, {{pty.slave_path(), false}});
    struct Case {
        std::string port;
        int status;
        std::string err;
    };
    const std::string forms = "expected rfc2217://HOST:PORT or tcp://HOST:PORT (an IPv6 HOST in brackets: [::1])\n";
    const Case cases[] = {
        {"rfc2217://127.0.0.1", 1, "Malformed port address rfc2217://127.0.0.1, " + forms},
        {"ftp://127.0.0.1:21", 1, "Malformed port address ftp://127.0.0.1:21, " + forms},
        {"tcp://127.0.0.1:1", 3, "Could not connect to tcp://127.0.0.1:1: connection refused\n"},
        {"rfc2217://[::1]:1", 3, "Could not connect to rfc2217://[::1]:1: "},
        {"tcp://no-such-host.invalid:4000", 3, "Could not connect to tcp://no-such-host.invalid:4000: the host does not resolve ("},
        // A raw port where a com-port server was expected: it never answers the option.
        {"rfc2217://127.0.0.1:" + std::to_string(raw.port(0)), 3,
         "Could not use rfc2217://127.0.0.1:" + std::to_string(raw.port(0)) +
             ": no answer to the com port option within 3 s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const RunResult r = run_program({QUILLAN_BIN, "-p", c.port}, dir.path(), 20s);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// One station, many hosts: 64 boards behind 4 servers (16 ports each, each
// server with its own configuration, two in RFC 2217 mode and two raw, as
// docs/remote-ports.md configures them), one run with -v, every flash exact.
TEST(RemotePortE2E, SixtyFourBoardsBehindFourServers)
{
    SKIP_WITHOUT_SER2NET();
    const Bytes image = telnet_hostile_image(8 * 1024 + 3);
    const Bytes before = patterned_flash();
    TempDir work;
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<BoardSession>> boards;
    for (int i = 0; i < 64; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        boards.push_back(std::make_unique<BoardSession>(*dirs.back(), std::vector<std::string>{"--state", "boot"}, before));
    }
    std::vector<std::unique_ptr<TempDir>> server_dirs;
    std::vector<std::unique_ptr<Ser2net>> servers;
    std::string ports;
    for (size_t s = 0; s < 4; ++s) {
        std::vector<Ser2net::Export> exports;
        for (size_t i = 0; i < 16; ++i) exports.push_back({boards[s * 16 + i]->port(), s % 2 == 0});
        server_dirs.push_back(std::make_unique<TempDir>());
        servers.push_back(std::make_unique<Ser2net>(*server_dirs.back(), exports, kRecommended));
        for (size_t i = 0; i < 16; ++i) ports += (ports.empty() ? "" : ",") + servers.back()->url(i);
    }
    write_file(work.file("fw.bin"), image);
    const RunResult r = run_program({QUILLAN_BIN, "-r", "fw.bin", "-v", "-p", ports}, work.path(), 300s);
    EXPECT_EQ(r.status, 1) << r.out.substr(r.out.find("Summary:")) << r.err;
    EXPECT_TRUE(has(r.out, "\nAll 64 boards ended with status 1; exit status 1\nexit done \n\r"));
    for (size_t i = 0; i < boards.size(); ++i) EXPECT_TRUE(boards[i]->flash() == flash_after_update(before, image)) << i;
}
