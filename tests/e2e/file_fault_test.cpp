// The fault matrix of the file service: a serving station (-s) and a master
// that puts (-W) or gets (-R) a file, joined by the null-modem relay, which
// loses or spoils the serving side's reply to one kind of request.
//
// The invariant every cell checks: a run that ends with 0 leaves the file
// exactly right (the served copy after -W, the fetched one after -R), and a
// failed run ends with 3. Each cell also expects either recovery or a clean
// failure with the message of the step that failed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/null_modem.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// 1200 bytes go as chunks of 502, 502 and 196.
Bytes file_content()
{
    std::mt19937 gen(1200);
    Bytes b(1200);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

enum class Kind { version, create, write_chunk, end_marker, open, read_chunk };
// late: the reply is held past the master's time-out, then passed on; the
// repetition, answered right behind it, follows.
enum class Fault { drop, bad_crc, garbage, wrong_cmd, late };
enum class Expect { recovered, failed };

bool request_is(Kind k, const Bytes& f)
{
    const uint8_t cls = f[FRAME_CLASS], cmd = f[FRAME_CMD];
    const size_t len = f.size() - 10;
    switch (k) {
    case Kind::version: return cls == CLASS_READ && cmd == CMD_VERSION;
    case Kind::create: return cls == CLASS_EXEC && cmd == CMD_FILE_CREATE;
    case Kind::write_chunk: return cls == CLASS_EXEC && cmd == CMD_FILE_WRITE && len > 0;
    case Kind::end_marker: return cls == CLASS_EXEC && cmd == CMD_FILE_WRITE && len == 0;
    case Kind::open: return cls == CLASS_EXEC && cmd == CMD_FILE_OPEN;
    case Kind::read_chunk: return cls == CLASS_EXEC && cmd == CMD_FILE_READ;
    }
    return false;
}

// Spoils the reply to the nth request of a kind (every one when nth is 0);
// repetitions of a request count as the same request.
class ReplyFault {
public:
    ReplyFault(Kind kind, Fault fault, int nth) : kind_(kind), fault_(fault), nth_(nth) {}

    void operator()(NullModem::Direction d, size_t, Bytes& f)
    {
        if (f.size() < 10) return;
        if (d == NullModem::A_TO_B) {
            const bool repeat = f == last_request_;
            last_request_ = f;
            hit_ = false;
            if (!request_is(kind_, f)) return;
            if (!repeat) ++count_;
            // "once" spoils the first attempt only; the repetition goes through
            hit_ = nth_ == 0 || (count_ == nth_ && !repeat);
            return;
        }
        if (!hit_) return;
        hit_ = false;
        switch (fault_) {
        case Fault::drop: f.clear(); break;
        case Fault::late:
            // Holding the relay holds the repetition on the line as well.
            std::this_thread::sleep_for(kind_ == Kind::read_chunk ? 1300ms : 5300ms);
            break;
        case Fault::bad_crc: f.back() ^= 0xFF; break;
        case Fault::garbage: f.insert(f.begin(), {0x00, 0x55, 0xAA, 0x13, 0xFE, 0x40}); break;
        case Fault::wrong_cmd: {
            const Bytes other = make_frame(f[FRAME_CLASS], 0x55, {1, 2, 3}, f[FRAME_SEQ], f[FRAME_STATION_A],
                                           f[FRAME_STATION_B]);
            f.insert(f.begin(), other.begin(), other.end());
            break;
        }
        }
    }

private:
    Kind kind_;
    Fault fault_;
    int nth_;
    int count_ = 0;
    bool hit_ = false;
    Bytes last_request_;
};

struct Cell {
    const char* name;
    bool put;  // -W, else -R
    Kind kind;
    Fault fault;
    int nth;  // 0: every request of the kind
    Expect expect;
    const char* message = "";  // failed: what the failing step printed
};

void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

class FileFault : public ::testing::TestWithParam<Cell> {};

TEST_P(FileFault, Cell)
{
    const Cell& c = GetParam();
    NullModem line;
    TempDir serve_dir, master_dir;
    const Bytes content = file_content();
    const std::string name = "f.bin";
    write_file((c.put ? master_dir : serve_dir).file(name), content);
    line.set_frame_hook(ReplyFault(c.kind, c.fault, c.nth));

    Process server({QUILLAN_BIN, "-s", "-p", line.b_path()}, serve_dir.path());
    ASSERT_TRUE(server.wait_for_output("Waiting for incoming connection", 10s));
    const RunResult r =
        run_program({QUILLAN_BIN, c.put ? "-W" : "-R", name, "-p", line.a_path()}, master_dir.path(), 90s);
    server.send_stdin("q");
    EXPECT_EQ(server.wait(10s).status, 0);

    const std::string result = (c.put ? serve_dir : master_dir).file(name);
    const bool exact = fs::exists(result) && read_file(result) == content;

    // The invariant, whatever the cell expects.
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.status << "\n" << r.out;
    if (r.status == 0) {
        EXPECT_TRUE(exact) << "success reported with a wrong file\n" << r.out;
    }

    if (c.expect == Expect::recovered) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(exact);
    } else {
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_TRUE(has(r.out, std::string(c.message) + "exit done \n\r")) << r.out;
    }
}

const Expect R = Expect::recovered;
const Expect F = Expect::failed;
using K = Kind;
using X = Fault;

// Create, data, end marker and open requests wait 5 s per lost attempt, so
// each of their lost-every-time cells takes 20 s. The version query is the
// same request for -W and -R (and the download); its cells run with -W, all
// but lost-every-time, which costs 30 s and is the download matrix's cell.
INSTANTIATE_TEST_SUITE_P(
    Matrix, FileFault,
    ::testing::Values(
        Cell{"PutVersionDropOnce", true, K::version, X::drop, 1, R},
        Cell{"PutVersionBadCrc", true, K::version, X::bad_crc, 1, R},
        Cell{"PutVersionGarbage", true, K::version, X::garbage, 0, R},
        Cell{"PutVersionWrongCmd", true, K::version, X::wrong_cmd, 0, R},
        Cell{"PutCreateDropOnce", true, K::create, X::drop, 1, R},
        Cell{"PutCreateDropEvery", true, K::create, X::drop, 0, F, "\nCreate file remote system error !!!\n"},
        Cell{"PutCreateBadCrc", true, K::create, X::bad_crc, 1, R},
        Cell{"PutCreateGarbage", true, K::create, X::garbage, 0, R},
        Cell{"PutCreateWrongCmd", true, K::create, X::wrong_cmd, 0, R},
        Cell{"PutChunkDropOnce", true, K::write_chunk, X::drop, 2, R},
        Cell{"PutChunkDropEvery", true, K::write_chunk, X::drop, 0, F, "\nWrite file data to remote system error !!!\n"},
        Cell{"PutChunkBadCrc", true, K::write_chunk, X::bad_crc, 2, R},
        Cell{"PutChunkGarbage", true, K::write_chunk, X::garbage, 0, R},
        Cell{"PutChunkWrongCmd", true, K::write_chunk, X::wrong_cmd, 0, R},
        Cell{"PutChunkLate", true, K::write_chunk, X::late, 2, R},
        Cell{"PutEndDropOnce", true, K::end_marker, X::drop, 1, R},
        Cell{"PutEndDropEvery", true, K::end_marker, X::drop, 0, F, "\r\nClose file on remote system error !!!\n"},
        Cell{"PutEndBadCrc", true, K::end_marker, X::bad_crc, 1, R},
        Cell{"PutEndGarbage", true, K::end_marker, X::garbage, 0, R},
        Cell{"PutEndWrongCmd", true, K::end_marker, X::wrong_cmd, 0, R},
        Cell{"GetOpenDropOnce", false, K::open, X::drop, 1, R},
        Cell{"GetOpenDropEvery", false, K::open, X::drop, 0, F, "Number of blocks to read: 0\n\r"},
        Cell{"GetOpenBadCrc", false, K::open, X::bad_crc, 1, R},
        Cell{"GetOpenGarbage", false, K::open, X::garbage, 0, R},
        Cell{"GetOpenWrongCmd", false, K::open, X::wrong_cmd, 0, R},
        Cell{"GetChunkDropOnce", false, K::read_chunk, X::drop, 2, R},
        Cell{"GetChunkDropEvery", false, K::read_chunk, X::drop, 0, F, "\nerror during reading occurred !\n"},
        Cell{"GetChunkBadCrc", false, K::read_chunk, X::bad_crc, 2, R},
        Cell{"GetChunkGarbage", false, K::read_chunk, X::garbage, 0, R},
        Cell{"GetChunkWrongCmd", false, K::read_chunk, X::wrong_cmd, 0, R},
        Cell{"GetChunkLate", false, K::read_chunk, X::late, 2, R}),
    [](const auto& info) { return std::string(info.param.name); });

// -W -v and -R -v: after the transfer the master asks the serving station for
// the size and CRC-32 of its copy. A chunk damaged in a way the frame's CRC-16
// cannot see (here: one data byte changed and the CRC made to match) leaves a
// wrong copy on one side, and the check fails the run; so does a station that
// does not know the request (it gives its default reply: one byte, 0).
enum class Between { nothing, damaged_chunk, station_without_check };

struct CheckCase {
    const char* name;
    bool put;
    Between between;
    int status;
    const char* printed;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class FileCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FileCheck, ComparesBothCopies)
{
    const CheckCase& c = GetParam();
    NullModem line;
    TempDir serve_dir, master_dir;
    const Bytes content = file_content();
    const std::string name = "f.bin";
    write_file((c.put ? master_dir : serve_dir).file(name), content);
    const Between between = c.between;
    line.set_frame_hook([between](NullModem::Direction d, size_t, Bytes& f) {
        if (f.size() < 10) return;
        const size_t len = f.size() - 10;
        const uint8_t chunk = d == NullModem::A_TO_B ? CMD_FILE_WRITE : CMD_FILE_READ;
        if (between == Between::damaged_chunk && len > 0 && f[FRAME_CLASS] == CLASS_EXEC && f[FRAME_CMD] == chunk) {
            f[FRAME_DATA + 10] ^= 0x01;
            const uint16_t crc = crc16(f.data(), f.size() - 2);
            f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
            f[f.size() - 1] = static_cast<uint8_t>(crc);
        }
        if (between == Between::station_without_check && d == NullModem::B_TO_A && f[FRAME_CMD] == CMD_FILE_CRC)
            f = make_frame(CLASS_EXEC, CMD_FILE_CRC, {0}, f[FRAME_SEQ], f[FRAME_STATION_A], f[FRAME_STATION_B]);
    });

    Process server({QUILLAN_BIN, "-s", "-p", line.b_path()}, serve_dir.path());
    ASSERT_TRUE(server.wait_for_output("Waiting for incoming connection", 10s));
    const RunResult r =
        run_program({QUILLAN_BIN, c.put ? "-W" : "-R", name, "-v", "-p", line.a_path()}, master_dir.path(), 60s);
    server.send_stdin("q");
    const RunResult served = server.wait(10s);
    EXPECT_EQ(served.status, 0);

    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(has(r.out, c.printed)) << r.out;
    const bool exact = read_file((c.put ? serve_dir : master_dir).file(name)) == content;
    EXPECT_EQ(exact, c.between != Between::damaged_chunk);
    if (c.between != Between::station_without_check) {
        EXPECT_TRUE(has(served.out, "\n\rlocal file <f.bin>: 1200 bytes, CRC-32 ")) << served.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Station, FileCheck,
    ::testing::Values(
        CheckCase{"PutExact", true, Between::nothing, 0, "\nfile check OK: 1200 bytes, CRC-32 33ec2b49\nexit done \n\r"},
        CheckCase{"GetExact", false, Between::nothing, 0, "\nfile check OK: 1200 bytes, CRC-32 33ec2b49\nexit done \n\r"},
        CheckCase{"PutDamagedChunk", true, Between::damaged_chunk, 3, "\nfile check failed: remote 1200 bytes, CRC-32 "},
        CheckCase{"GetDamagedChunk", false, Between::damaged_chunk, 3, "\nfile check failed: remote 1200 bytes, CRC-32 "},
        CheckCase{"PutStationWithoutCheck", true, Between::station_without_check, 3,
                  "\nremote system cannot check files, ERROR\nexit done \n\r"},
        CheckCase{"GetStationWithoutCheck", false, Between::station_without_check, 3,
                  "\nremote system cannot check files, ERROR\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The serving side tells a repetition (same sequence number, same content)
// from a new request with the same content, which a master sends with the
// next sequence number.
TEST(RepeatedRequest, IsAnsweredAgainWithoutBeingCarriedOutTwice)
{
    PtyPair pty;
    TempDir dir;
    Bytes served(1000);
    for (size_t i = 0; i < served.size(); ++i) served[i] = static_cast<uint8_t>(i * 13);
    write_file(dir.file("g.bin"), served);
    Process server({QUILLAN_BIN, "-s", "-p", pty.slave_path()}, dir.path());
    ASSERT_TRUE(server.wait_for_output("Waiting for incoming connection", 10s));

    auto ask = [&pty](uint8_t cmd, const Bytes& data, uint8_t seq) {
        pty.write(make_frame(CLASS_EXEC, cmd, data, seq, 1, 0));
        FrameBuffer reply;
        EXPECT_TRUE(pty.read_frame(reply, 5s));
        EXPECT_EQ(reply[FRAME_CMD], cmd);
        return Bytes(reply.data(), reply.data() + reply.length());
    };
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(ask(CMD_FILE_CREATE, {0, 0, 0, 6, 'p', '.', 'b', 'i', 'n', 0}, 2), Bytes{1});
    ask(CMD_FILE_WRITE, abc, 3);
    ask(CMD_FILE_WRITE, abc, 3);  // the repetition
    ask(CMD_FILE_WRITE, abc, 4);  // a new chunk that happens to be the same
    ask(CMD_FILE_WRITE, {}, 5);

    EXPECT_EQ(ask(CMD_FILE_OPEN, {'g', '.', 'b', 'i', 'n'}, 6), Bytes({1, 0, 0, 0x03, 0xE8}));
    const Bytes first = ask(CMD_FILE_READ, {}, 7);
    EXPECT_EQ(first, Bytes(served.begin(), served.begin() + 502));
    EXPECT_EQ(ask(CMD_FILE_READ, {}, 7), first);
    EXPECT_EQ(ask(CMD_FILE_READ, {}, 8), Bytes(served.begin() + 502, served.end()));
    EXPECT_EQ(ask(CMD_FILE_READ, {}, 9), Bytes{});

    server.send_stdin("q");
    EXPECT_EQ(server.wait(10s).status, 0);
    EXPECT_EQ(read_file(dir.file("p.bin")), Bytes({'a', 'b', 'c', 'a', 'b', 'c'}));
}

}  // namespace
