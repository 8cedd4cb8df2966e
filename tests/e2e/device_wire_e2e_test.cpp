// The device requests as they go out on the line: an update of an erased image
// by the real binary against a scripted bootloader that acknowledges all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/process.h"
#include "tests/fixtures/pty.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One request as the updater sent it. The defaulted comparison lets the whole conversation be
// checked as one vector, order and payload included.
struct Seen {
    uint8_t cls, cmd;
    Bytes data;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os)
{
    *os << "cls " << int(s.cls) << " cmd " << int(s.cmd) << " data";
    // The cast prints a number where a uint8_t would print a character. Hex mode stays set on a
    // stream, so it is reset after each byte to keep later class and command numbers decimal.
    for (uint8_t b : s.data) *os << ' ' << std::hex << int(b) << std::dec;
}

TEST(DeviceRequests, UpdateOfAnErasedImageOnTheWire)
{
    TempDir dir;
    // All 0xFF: erased flash already, so no block goes out.
    write_file(dir.file("erased.bin"), Bytes(128, 0xFF));
    PtyPair line;
    Process quillan({QUILLAN_BIN, "-p", line.slave_path(), "-r", "erased.bin"}, dir.path());

    const Bytes tool_id = {'Q', 'X', '_', 'T', 'O', 'O', 'L', '1', '7', '0', '4', '1', '8', 'A', 0};
    // Addresses go out high byte first: 08 01 01 00 is 0x08010100. The two writes there differ
    // only in their fifth byte, 0xF0 before the erases and 0xFC after them.
    const std::vector<Seen> expected = {
        {1, 0x02, tool_id},
        {2, 0x02, {0x08, 0x01, 0x01, 0x00, 0xF0, 0xAF, 0xFF, 0xFF}},
        {3, 0x09, {0x08, 0x01, 0x00, 0x00, 0, 0, 0, 0}},
        {3, 0x09, {0x08, 0x02, 0x00, 0x00, 0, 0, 0, 0}},
        {2, 0x02, {0x08, 0x01, 0x01, 0x00, 0xFC, 0xAF, 0xFF, 0xFF}},
        {3, 0x06, {}},
        {1, 0x02, tool_id},
    };
    std::vector<Seen> seen;
    bool application = false;
    FrameBuffer f;
    while (seen.size() < expected.size() && line.read_frame(f, 3s)) {
        seen.push_back({f[FRAME_CLASS], f[FRAME_CMD], Bytes(f.data(), f.data() + f.length())});
        EXPECT_EQ(f[FRAME_STATION_A], 1);
        EXPECT_EQ(f[FRAME_STATION_B], 0);
        // The frame is already in the list here, so the first request must carry sequence number
        // 1, not 0.
        EXPECT_EQ(f[FRAME_SEQ], seen.size() % 16);
        // The explicit lengths keep the terminating NUL in the reply: "BOOT 2.1" is eight
        // characters and nine bytes are sent.
        const std::string version = application ? std::string("APP 9\0", 6) : std::string("BOOT 2.1\0", 9);
        if (f[FRAME_CLASS] == CLASS_EXEC && f[FRAME_CMD] == CMD_RUN_APP) application = true;
        const bool query = f[FRAME_CLASS] == CLASS_READ && f[FRAME_CMD] == CMD_VERSION;
        line.write(make_frame(f[FRAME_CLASS], f[FRAME_CMD], query ? Bytes(version.begin(), version.end()) : Bytes{}));
    }
    const RunResult r = quillan.wait(10s);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("sector at 08010000 erased\n\rsector at 08020000 erased\n\r"
                         "\n\rDownload to uC completed !\n\r"),
              std::string::npos)
        << r.out;
}

}  // namespace
