// The serving side's file and bus commands, called in-process in a scratch
// working directory, with the reply read from the reply frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "app/console_sink.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/crc32.h"
#include "station/file_service.h"
#include "station/name_guard.h"
#include "tests/fixtures/process.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    // 7 is odd, so the bytes repeat only after 256 of them. A chunk of 502 is no multiple of that,
    // so a lost, doubled or swapped chunk changes the contents.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// A copy of the reply frame's command and data, which stays valid when the next request overwrites
// the frame.
struct Reply {
    uint8_t cls;
    uint8_t cmd;
    Bytes data;
};

// Standard output of the code under test, caught in a file.
class StdoutCapture {
public:
    StdoutCapture()
    {
        // What is already buffered has to go to the real output first, or it would end up in the
        // caught text.
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        // The switch is made on descriptor 1 itself, so output that bypasses stdio is caught too.
        // saved_ keeps the real output open meanwhile.
        dup2(fileno(file_), 1);
    }
    // Puts the real output back and returns what was caught. Call it exactly once for each
    // capture: it is what restores descriptor 1, and it closes both the saved descriptor and the
    // file.
    std::string take()
    {
        // The flush has to come before descriptor 1 is switched back, or the last buffered text
        // would go to the real output and be missing from the result.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        std::string out;
        // The file and descriptor 1 shared one position, which now stands behind the last byte
        // written.
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
        std::fclose(file_);
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

// The working directory is serve/ inside a scratch directory, so that a name
// reaching out of it would show up next to it.
class FileServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tmp_.path();
        serve_ = tmp_.file("serve");
        fs::create_directory(serve_);
        // The working directory belongs to the whole process, so it is kept here and put back in
        // TearDown for the tests that follow.
        saved_cwd_ = fs::current_path();
        fs::current_path(serve_);
    }
    void TearDown() override
    {
        service_ = FileService{};  // closes what a test left open
        // Leaves serve/ before tmp_, which owns the scratch directory, is destroyed with the
        // fixture.
        fs::current_path(saved_cwd_);
    }

    // Sends one class-3 request; out receives what the handler printed.
    Reply request(uint8_t cmd, const Bytes& data, std::string* out = nullptr)
    {
        return request_with_length(cmd, data, static_cast<uint16_t>(data.size()), out);
    }
    // Takes the announced length apart from the data. The data must fit the frame's data area, as
    // the copy has no limit of its own.
    Reply request_with_length(uint8_t cmd, const Bytes& data, uint16_t len, std::string* out = nullptr)
    {
        request_.set_request(CLASS_EXEC, cmd, len);
        std::copy(data.begin(), data.end(), request_.data());
        // The capture spans only the handler's call, so messages from failed checks in the tests
        // still reach the real output.
        StdoutCapture cap;
        serve_file_request(service_, request_, reply_, console_report);
        const std::string printed = cap.take();
        // The text is replaced and not appended, so a test can reuse one string and see only what
        // the latest request printed.
        if (out) *out = printed;
        return {reply_[FRAME_CLASS], reply_[FRAME_CMD], Bytes(reply_.data(), reply_.data() + reply_.length())};
    }
    // The client's create layout: size, name, one zero byte.
    Reply create(const std::string& name, uint32_t size, std::string* out = nullptr)
    {
        // The size goes first, high byte first. For "a.bin" and 1004 the data is 00 00 03 EC, the
        // five letters and 00, ten bytes in all.
        Bytes d(4);
        put_be32(d.data(), size);
        d.insert(d.end(), name.begin(), name.end());
        d.push_back(0);
        return request(CMD_FILE_CREATE, d, out);
    }
    Reply open(const std::string& name, std::string* out = nullptr) { return request(CMD_FILE_OPEN, text_bytes(name), out); }
    // A request whose report goes nowhere: for the many chunks of a large file.
    Reply quiet_request(uint8_t cmd, std::span<const uint8_t> data)
    {
        // No capture is set up here, which would otherwise cost a temporary file for every chunk.
        // With a null report the handler has nowhere to send its messages.
        request_.set_request(CLASS_EXEC, cmd, static_cast<uint16_t>(data.size()));
        std::copy(data.begin(), data.end(), request_.data());
        serve_file_request(service_, request_, reply_, nullptr);
        return {reply_[FRAME_CLASS], reply_[FRAME_CMD], Bytes(reply_.data(), reply_.data() + reply_.length())};
    }
    Reply read_chunk(std::string* out = nullptr) { return request(CMD_FILE_READ, {}, out); }

    // One service lives through all requests of a test, so an open file and the transfer counters
    // carry over from one request to the next, as they would for a connected client.
    FileService service_;
    FrameBuffer request_, reply_;
    TempDir tmp_;
    std::string root_, serve_;
    fs::path saved_cwd_;
};

// The check value of the common CRC-32, in one run and split in two.
TEST(Crc32, CheckValueOfTheNineDigits)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32_final(crc32_update(CRC32_START, digits, 9)), 0xCBF43926u);
    // Splitting the run 4 + 5 shows that the value can be carried from chunk to chunk, as long as
    // crc32_final is applied once, at the end.
    EXPECT_EQ(crc32_final(crc32_update(crc32_update(CRC32_START, digits, 4), digits + 4, 5)), 0xCBF43926u);
    // With no bytes the start value and the final inversion cancel out, which gives 0. The file
    // check below relies on this for an empty file.
    EXPECT_EQ(crc32_final(crc32_update(CRC32_START, digits, 0)), 0u);
}

TEST(NameGuard, KeepsNamesInsideTheDirectory)
{
    struct Case {
        const char* name;
        bool allowed;
    };
    // Both kinds of slash split a name into components. A component that is exactly ".." is
    // refused even where the path would stay inside, as in "sub/..", while "..a" and "..." are
    // ordinary names. A colon is refused in any position. Device names are compared without regard
    // to case, on the part before the first dot and without trailing spaces: "nul .txt" is
    // refused, "x.nul" is not. Only the digits 1 to 9 make a port name, so com0 and com10 pass,
    // and so does an empty name.
    const Case cases[] = {
        {"a.bin", true},       {"sub/a.bin", true},   {"sub\\a.bin", true}, {"", true},
        {"..a", true},         {"a..b", true},        {"...", true},        {"a/.../b", true},
        {"./a", true},         {"1:x", false},        {"ab:c", false},      {"a:b", false},
        {"/etc/passwd", false}, {"\\x", false},       {"C:x", false},       {"z:\\x", false},
        {"..", false},         {"../x", false},       {"a/../../x", false}, {"a\\..\\x", false},
        {"sub/..", false},     {"sub\\..", false},    {"a/..\\b", false},
        // streams and the names Windows takes for devices, in any component
        {"a.bin:s", false},    {"a.bin::$DATA", false}, {"sub/x:y", false},
        {"nul", false},        {"NUL", false},        {"Nul.txt", false},   {"sub/nul.txt", false},
        {"con", false},        {"prn.a.b", false},    {"aux\\x", false},   {"CONIN$", false},
        {"conout$.log", false}, {"com1", false},      {"COM9.bin", false},  {"lpt1", false},
        {"sub\\LpT9", false},  {"nul .txt", false},
        {"com0", true},        {"com10", true},       {"lpt", true},        {"null", true},
        {"console", true},     {"anul", true},        {"x.nul", true},      {"nul_x", true},
        {"conin", true},       {"sub/auxx/a", true},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_name_allowed(c.name), c.allowed) << c.name;
}

TEST_F(FileServiceTest, CommandsWithoutHandlerGetTheDefaultReply)
{
    // Two data bytes are sent to show that they do not find their way into the answer, which is
    // the request's own command with a single zero byte. Only the disconnect prints anything.
    for (uint8_t cmd : std::vector<uint8_t>{CMD_BUS_ROLE, 0x22, 0x26, CMD_BUS_DISCONNECT, 0x99}) {
        std::string out;
        const Reply r = request(cmd, {0x10, 0x20}, &out);
        EXPECT_EQ(r.cls, CLASS_EXEC);
        EXPECT_EQ(r.cmd, cmd);
        EXPECT_EQ(r.data, Bytes{0});
        EXPECT_EQ(out, cmd == CMD_BUS_DISCONNECT ? "BUS Disconnect received from ComMaster\n" : "") << int{cmd};
    }
}

TEST_F(FileServiceTest, CreateRefusesUnusableLengths)
{
    struct Case {
        uint16_t len;
        const char* printed;
    };
    // Three bytes cannot hold the size field, and 260 leaves a name that is too long; both are
    // turned away before anything is printed. Four bytes leave an empty name, which gets as far as
    // the message and then fails to open.
    const Case cases[] = {{3, ""}, {260, ""}, {4, "opening local file <> for writing...\n\r"}};
    for (const auto& c : cases) {
        // Values other than zero are put in first, so that the zeros checked below can only come
        // from the handler.
        service_.transfer_remaining = 99;
        service_.transfer_progress = 5;
        std::string out;
        const Reply r = request_with_length(CMD_FILE_CREATE, Bytes(c.len, 'a'), c.len, &out);
        // the 4 size bytes are 'a' too: the name of L = 260 would be 256 long
        EXPECT_EQ(r.cmd, CMD_FILE_CREATE);
        EXPECT_EQ(r.data, Bytes{0}) << c.len;
        EXPECT_EQ(out, c.printed) << c.len;
        EXPECT_EQ(service_.transfer_remaining, 0u);
        EXPECT_EQ(service_.transfer_progress, 0.0f);
        EXPECT_TRUE(fs::is_empty(serve_));
    }
}

TEST_F(FileServiceTest, WriteTransferCreatesFillsAndClosesTheFile)
{
    write_file("a.bin", text_bytes("old contents"));
    std::string out;
    Reply r = create("a.bin", 1004, &out);
    EXPECT_EQ(r.data, Bytes{1});
    EXPECT_EQ(out, "opening local file <a.bin> for writing...\n\r");
    // The old contents are gone as soon as the create is answered, before any chunk has arrived.
    EXPECT_EQ(fs::file_size("a.bin"), 0u);
    EXPECT_EQ(service_.transfer_remaining, 1004u);

    // Two full chunks make up the announced size, 502 + 502 = 1004. The remaining count goes down
    // from 1004 while the printed figure goes up and shows the running total, not the size of the
    // chunk.
    const Bytes chunk = pattern(502);
    r = request(CMD_FILE_WRITE, chunk, &out);
    EXPECT_EQ(r.cmd, CMD_FILE_WRITE);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(out, "Bytes received : 00000502\r");
    EXPECT_EQ(service_.transfer_remaining, 502u);
    request(CMD_FILE_WRITE, chunk, &out);
    EXPECT_EQ(out, "Bytes received : 00001004\r");

    // An empty chunk is the end marker. Once it has been answered the file is closed, and only
    // then are its contents compared.
    r = request(CMD_FILE_WRITE, {}, &out);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(out, "\n\rlocal write completed !\n\r");
    EXPECT_FALSE(service_.writing);
    Bytes both = chunk;
    both.insert(both.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(read_file("a.bin"), both);

    // a second end marker: the message again, nothing left to close
    request(CMD_FILE_WRITE, {}, &out);
    EXPECT_EQ(out, "\n\rlocal write completed !\n\r");
}

TEST_F(FileServiceTest, WriteChunkWithoutOpenFileWritesNothingAndFails)
{
    std::string out;
    const Reply r = request(CMD_FILE_WRITE, pattern(100), &out);
    // This failure carries no data at all, unlike a failed remove or file check, whose reply has
    // one zero byte.
    EXPECT_EQ(r.cmd, CMD_FAILED);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_empty(serve_));
}

// Creating the name being written once more: the earlier file's buffered
// bytes go to it before the new one is emptied, never into the new one.
TEST_F(FileServiceTest, ReopeningANameForWritingKeepsOldBytesOut)
{
    create("a.bin", 100);
    request(CMD_FILE_WRITE, pattern(100));
    // No end marker was sent for the first file, so its 100 bytes may still sit in a buffer when
    // the same name is created again.
    EXPECT_EQ(create("a.bin", 0).data, Bytes{1});
    service_ = FileService{};  // closes the new file
    // Bytes of the first transfer that had survived in any buffer would have been written by the
    // close above and would show up here.
    EXPECT_EQ(read_file("a.bin"), Bytes{});
}

TEST_F(FileServiceTest, CreateWhileWritingClosesTheEarlierFile)
{
    create("a.bin", 10);
    request(CMD_FILE_WRITE, pattern(10));
    // The first transfer has had no end marker; the second create has to close it by itself.
    EXPECT_EQ(create("b.bin", 5).data, Bytes{1});
    EXPECT_EQ(read_file("a.bin"), pattern(10));  // closed, so its bytes are on disk
    // Seed 9 gives 9, 16, 23 where the first file starts 1, 8, 15, so a chunk that went to the
    // wrong file would be noticed.
    request(CMD_FILE_WRITE, pattern(5, 9));
    request(CMD_FILE_WRITE, {});
    EXPECT_EQ(read_file("a.bin"), pattern(10));
    EXPECT_EQ(read_file("b.bin"), pattern(5, 9));
}

TEST_F(FileServiceTest, ReadTransferSendsTheAnnouncedSizeThenCloses)
{
    struct Case {
        size_t size;
        std::vector<size_t> chunks;
    };
    // The sizes cover a short last chunk, a file that ends exactly on a chunk border, an empty
    // file and a single byte. The empty file is opened with success but gives no data chunk.
    const Case cases[] = {{1000, {502, 498}}, {1004, {502, 502}}, {0, {}}, {1, {1}}};
    for (const auto& c : cases) {
        const Bytes content = pattern(c.size);
        write_file("f.bin", content);
        std::string out;
        Reply r = open("f.bin", &out);
        EXPECT_EQ(out, "opening local file <f.bin> for reading...\n\r...OK\n\r");
        // The answer is a 1 for success and then the size, high byte first: for 1004 it is 1, 0,
        // 0, 3, 0xEC.
        Bytes expect_open{1, 0, 0, 0, 0};
        put_be32(expect_open.data() + 1, static_cast<uint32_t>(c.size));
        EXPECT_EQ(r.data, expect_open);
        EXPECT_EQ(service_.transfer_remaining, c.size);

        Bytes got;
        double shown = 0;
        for (size_t n : c.chunks) {
            r = read_chunk(&out);
            EXPECT_EQ(r.cmd, CMD_FILE_READ);
            EXPECT_EQ(r.data.size(), n) << c.size;
            got.insert(got.end(), r.data.begin(), r.data.end());
            shown += static_cast<double>(n);
            char line[40];
            // The format pads the running total to eight digits without decimals, so after the
            // first full chunk the line ends in 00000502.
            std::snprintf(line, sizeof line, "Bytes sent to Master: %08.f\r", shown);
            EXPECT_EQ(out, line);
        }
        EXPECT_EQ(got, content);
        EXPECT_TRUE(service_.reading) << "open until the next request";
        // One more read is needed to close the file. After a complete transfer it prints nothing;
        // the completion message appears when the file ends before its announced size, as in the
        // next test.
        r = read_chunk(&out);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(out, "");
        EXPECT_FALSE(service_.reading) << c.size;
    }
}

TEST_F(FileServiceTest, ReadOfAFileThatChangedAfterTheOpen)
{
    // grown: only the announced 1000 bytes go out
    write_file("g.bin", pattern(1000));
    open("g.bin");
    write_file("g.bin", pattern(1500));
    EXPECT_EQ(read_chunk().data.size(), 502u);
    // 1000 - 502 = 498: the chunk is cut to what is left of the announced size, although the file
    // now holds 500 bytes more.
    EXPECT_EQ(read_chunk().data.size(), 498u);
    EXPECT_TRUE(read_chunk().data.empty());
    EXPECT_FALSE(service_.reading);

    // shrunk: the chunk at its new end is short, the next one ends the
    // transfer (the file is larger than what stdio holds in its buffer)
    write_file("s.bin", pattern(10000));
    open("s.bin");
    fs::resize_file("s.bin", 6000);
    std::vector<size_t> sizes;
    std::string out;
    // The limit of 30 only keeps the loop from running forever if the empty chunk never came; 13
    // reads are expected, the last of them empty.
    for (Reply r = read_chunk(&out); !r.data.empty() && sizes.size() < 30; r = read_chunk(&out))
        sizes.push_back(r.data.size());
    EXPECT_EQ(out, "\n\r file data transfer to remote master system completed !\n\r");
    // Eleven full chunks make 5522 bytes, and 6000 - 5522 leaves 478 for the short one.
    EXPECT_EQ(sizes, (std::vector<size_t>{502, 502, 502, 502, 502, 502, 502, 502, 502, 502, 502, 478}));
    EXPECT_FALSE(service_.reading);
    EXPECT_EQ(service_.transfer_remaining, 4000u);  // what the file no longer had
    // With the file closed, a further read is still answered with an empty chunk, and it clears
    // the count that the early end had left behind.
    EXPECT_TRUE(read_chunk().data.empty());
    EXPECT_EQ(service_.transfer_remaining, 0u);
}

TEST_F(FileServiceTest, ReadChunkWithNothingOpenEndsTheTransfer)
{
    create("a.bin", 700);  // sets the shared counter, opens nothing for reading
    EXPECT_EQ(service_.transfer_remaining, 700u);
    const Reply r = read_chunk();
    EXPECT_EQ(r.cmd, CMD_FILE_READ);
    EXPECT_TRUE(r.data.empty());
    // The counter is shared by both directions, so a read request clears it even though it was set
    // by the create.
    EXPECT_EQ(service_.transfer_remaining, 0u);
}

TEST_F(FileServiceTest, OpenFailures)
{
    std::string out;
    service_.transfer_remaining = 9;
    Reply r = open("missing.bin", &out);
    EXPECT_EQ(r.data, Bytes{0});
    EXPECT_EQ(out,
              "opening local file <missing.bin> for reading...\n\rCould not open local file for reading...\n\r"
              "\n\rlocal file <missing.bin> does not exist !\n\r");
    EXPECT_EQ(service_.transfer_remaining, 0u);

    service_.transfer_remaining = 9;
    // A name of 256 bytes is refused for its length alone, before the opening message is printed.
    r = request(CMD_FILE_OPEN, Bytes(256, 'a'), &out);
    EXPECT_EQ(r.data, Bytes{0});
    EXPECT_EQ(out, "");
    EXPECT_EQ(service_.transfer_remaining, 0u);

    // An empty name is not refused by the name check; it is the attempt to open it that fails,
    // hence the printed message.
    r = open("", &out);
    EXPECT_EQ(r.data, Bytes{0});
    EXPECT_NE(out.find("Could not open local file for reading"), std::string::npos);
}

TEST_F(FileServiceTest, SubfolderNamesAreServed)
{
    // The folder exists before the first request. The name then has to work in every command that
    // takes one: create, open and remove.
    fs::create_directory("sub");
    EXPECT_EQ(create("sub/a.bin", 3).data, Bytes{1});
    request(CMD_FILE_WRITE, pattern(3));
    request(CMD_FILE_WRITE, {});
    EXPECT_EQ(read_file("sub/a.bin"), pattern(3));
    EXPECT_EQ(open("sub/a.bin").data[0], 1);
    EXPECT_EQ(read_chunk().data, pattern(3));
    EXPECT_EQ(request(CMD_FILE_REMOVE, text_bytes("sub/a.bin")).cmd, CMD_FILE_REMOVE);
    EXPECT_FALSE(fs::exists("sub/a.bin"));
}

TEST_F(FileServiceTest, NamesOutsideTheDirectoryAreRefused)
{
    write_file(root_ + "/victim", text_bytes("keep me"));
    // Each of these would reach the file next to serve/ if slashes of both kinds were followed.
    // The names after them lead outside or to the directory itself without pointing at that file.
    const std::string victim_names[] = {"../victim", "sub/../../victim", "..\\victim", root_ + "/victim"};
    const std::string other_names[] = {"\\victim", "C:victim", "..", "sub/.."};
    std::vector<std::string> names(std::begin(victim_names), std::end(victim_names));
    names.insert(names.end(), std::begin(other_names), std::end(other_names));
    for (const auto& name : names) {
        const std::string refused = "\n\rremote file name <" + name + "> refused !\n\r";
        std::string out;

        // The counters are set again before each request, since the one before has just cleared
        // them.
        service_.transfer_remaining = 7;
        service_.transfer_progress = 3;
        Reply r = create(name, 100, &out);
        EXPECT_EQ(r.cmd, CMD_FILE_CREATE);
        EXPECT_EQ(r.data, Bytes{0}) << name;
        EXPECT_EQ(out, refused);
        EXPECT_EQ(service_.transfer_remaining, 0u);
        EXPECT_EQ(service_.transfer_progress, 0.0f);
        EXPECT_FALSE(service_.writing);

        service_.transfer_remaining = 7;
        r = open(name, &out);
        EXPECT_EQ(r.cmd, CMD_FILE_OPEN);
        EXPECT_EQ(r.data, Bytes{0}) << name;
        EXPECT_EQ(out, refused);
        EXPECT_EQ(service_.transfer_remaining, 0u);
        EXPECT_FALSE(service_.reading);

        // A refused remove is told by CMD_FAILED, while create and open keep their own command and
        // answer with a zero byte.
        r = request(CMD_FILE_REMOVE, text_bytes(name), &out);
        EXPECT_EQ(r.cmd, CMD_FAILED) << name;
        EXPECT_EQ(r.data, Bytes{0});
        EXPECT_EQ(out, refused);
    }
    EXPECT_EQ(read_file(root_ + "/victim"), text_bytes("keep me"));
    // On POSIX a backslash is an ordinary character in a file name, so a name like "..\victim"
    // that slipped through would leave a file in here.
    EXPECT_TRUE(fs::is_empty(serve_));
    // The two entries are serve/ and the victim, so nothing new has appeared beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator{}), 2);
}

TEST_F(FileServiceTest, RemoveAnswersFailedWhenNothingWasRemoved)
{
    write_file("x.bin", pattern(3));
    struct Case {
        Bytes name;
        uint8_t cmd;
    };
    // The order matters: the first case removes the file, so the same name fails in the second.
    // The data byte is 0 either way, and only the command tells success from failure.
    const Case cases[] = {{text_bytes("x.bin"), CMD_FILE_REMOVE},
                          {text_bytes("x.bin"), CMD_FAILED},  // already gone
                          {text_bytes("nope"), CMD_FAILED},
                          {Bytes(256, 'a'), CMD_FAILED}};
    for (const auto& c : cases) {
        std::string out;
        const Reply r = request(CMD_FILE_REMOVE, c.name, &out);
        EXPECT_EQ(r.cmd, c.cmd);
        EXPECT_EQ(r.data, Bytes{0});
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(fs::exists("x.bin"));
}

// The file check: size and CRC-32 of a regular file inside the directory;
// anything it would not open gets CMD_FAILED.
TEST_F(FileServiceTest, FileCheckAnswersSizeAndCrcOrFailed)
{
    write_file("nine.txt", text_bytes("123456789"));
    write_file("empty.bin", {});
    fs::create_directory("sub");
    std::string out;
    Reply r = request(CMD_FILE_CRC, text_bytes("nine.txt"), &out);
    EXPECT_EQ(r.cmd, CMD_FILE_CRC);
    // A 1 for success, then size and CRC in four bytes each, high byte first: 9 is 0, 0, 0, 9 and
    // the CRC is CB F4 39 26.
    EXPECT_EQ(r.data, Bytes({1, 0, 0, 0, 9, 0xCB, 0xF4, 0x39, 0x26}));
    EXPECT_EQ(out, "\n\rlocal file <nine.txt>: 9 bytes, CRC-32 cbf43926\n\r");
    r = request(CMD_FILE_CRC, text_bytes("empty.bin"));
    // Size and CRC are both zero for an empty file, so the leading 1 is all that marks this as an
    // answer.
    EXPECT_EQ(r.data, Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A missing file, a name that leads outside, a directory and a name that is too long all get
    // the same reply.
    for (const Bytes& name : {text_bytes("nope"), text_bytes("../nine.txt"), text_bytes("sub"), Bytes(256, 'a')}) {
        r = request(CMD_FILE_CRC, name);
        EXPECT_EQ(r.cmd, CMD_FAILED) << std::string(name.begin(), name.end());
        EXPECT_EQ(r.data, Bytes{0});
    }
}

// A file larger than the check reads itself is answered from the CRC kept
// while its chunks were written or read, at once; changed since, it is not
// read (the answer must come within the master's time-out) but failed.
TEST_F(FileServiceTest, FileCheckOfALargeFileComesFromItsTransfer)
{
    // 1000 bytes over the limit, so an answer for this file can only come from a CRC that was kept
    // during its transfer.
    const Bytes whole = pattern(FILE_CHECK_READ_MAX + 1000, 5);
    const uint32_t size = static_cast<uint32_t>(whole.size());
    Bytes answer = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    put_be32(answer.data() + 1, size);
    put_be32(answer.data() + 5, crc32_final(crc32_update(CRC32_START, whole.data(), whole.size())));
    const std::span<const uint8_t> bytes(whole);

    create("put.bin", size);
    // Chunks are views into the one buffer, which must stay alive meanwhile. The last one is cut
    // to the bytes that are left.
    for (size_t at = 0; at < whole.size(); at += FILE_CHUNK_SIZE)
        quiet_request(CMD_FILE_WRITE, bytes.subspan(at, std::min<size_t>(FILE_CHUNK_SIZE, whole.size() - at)));
    // The end marker closes the file, and the check is asked only after that.
    quiet_request(CMD_FILE_WRITE, {});
    EXPECT_EQ(request(CMD_FILE_CRC, text_bytes("put.bin")).data, answer);

    write_file("got.bin", whole);
    EXPECT_EQ(request(CMD_FILE_CRC, text_bytes("got.bin")).cmd, CMD_FAILED);  // never moved
    EXPECT_EQ(open("got.bin").data[0], 1);
    // The loop includes the empty read at the end, the one that closes the file.
    while (!quiet_request(CMD_FILE_READ, {}).data.empty()) {}
    EXPECT_EQ(request(CMD_FILE_CRC, text_bytes("got.bin")).data, answer);

    // One more byte makes the file differ in size from what was transferred, so a CRC kept earlier
    // no longer describes it.
    std::FILE* f = std::fopen("put.bin", "ab");
    ASSERT_NE(f, nullptr);
    std::fputc(0x55, f);
    std::fclose(f);
    EXPECT_EQ(request(CMD_FILE_CRC, text_bytes("put.bin")).cmd, CMD_FAILED);
}

std::vector<std::string> listing_names(const Bytes& data)
{
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(data.back(), 0);
    std::vector<std::string> names;
    // The zero byte that ends the listing is left out. Each entry ends with a line feed, so
    // splitting gives no empty name at the end, and sorting makes up for the directory's order,
    // which is not fixed.
    std::istringstream in(std::string(data.begin(), data.end() - 1));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FileServiceTest, DirectoryListsEveryEntryWithALineFeed)
{
    write_file("x.bin", pattern(3));
    const Reply r = request(CMD_DIR, text_bytes("ignored/path"));
    EXPECT_EQ(r.cmd, CMD_DIR);
    // The entries take 2, 3 and 6 bytes with their line feeds, and the closing zero makes 12.
    // Index 10 is therefore the line feed of the last entry, whichever that is. The path in the
    // request has no effect.
    EXPECT_EQ(r.data.size(), 12u);
    EXPECT_EQ(r.data[10], '\n');
    EXPECT_EQ(listing_names(r.data), (std::vector<std::string>{".", "..", "x.bin"}));
}

TEST_F(FileServiceTest, DirectorySkipsEntriesThatPassTheLimit)
{
    // Whatever the order, two of the long names fit and the third does not;
    // the short ones always do.
    const std::string longs[] = {std::string(199, 'a'), std::string(199, 'b'), std::string(199, 'c')};
    for (const auto& n : longs) write_file(n, {});
    write_file("z", {});
    const Reply r = request(CMD_DIR, {});
    EXPECT_LE(r.data.size(), 502u);
    const auto names = listing_names(r.data);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    // The short name has to be there even if it is read after the long one that was left out: an
    // entry that does not fit is skipped and does not end the listing.
    EXPECT_EQ(names[4], "z");
    EXPECT_EQ(r.data.size(), 2u * 200 + 2 + 3 + 2 + 1);
}

TEST_F(FileServiceTest, MacExchangeShowsThirteenCharactersAndAnswersZeros)
{
    std::string out;
    // Fifteen characters are sent; the last two, N and O, must not be shown. The reply has 13
    // bytes whatever was sent.
    const Reply r = request(CMD_MAC, text_bytes("ABCDEFGHIJKLMNO"), &out);
    EXPECT_EQ(out, "Remote MAC : ABCDEFGHIJKLM\n");
    EXPECT_EQ(r.cmd, CMD_MAC);
    EXPECT_EQ(r.data, Bytes(13, 0));
}

}  // namespace
