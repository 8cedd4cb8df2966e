// The fault matrix of a firmware update: for every request of a download, a
// reply lost once, lost every time, with a corrupted CRC, behind garbage, or
// behind a reply of another command, made by the simulated board.
//
// The invariant every cell checks: a run that ends with a success status (1
// or 2) leaves the board's flash exactly right, and a failed run ends with 3.
// A cell also says which of the two it expects: recovered (the retries made
// good the fault, the flash is exact) or failed cleanly (the run stops at the
// faulty step with that step's message, and the board is marked as updated
// only when the update-done signature itself was written).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/board_session.h"

namespace {

constexpr size_t SIG_OFFSET = 0x08010100 - FLASH_BASE_ADDR;
constexpr uint8_t SIG_DONE[4] = {0xFC, 0xAF, 0xFF, 0xFF};

enum class Expect { recovered, failed };

struct Cell {
    const char* name;
    std::vector<std::string> faults;  // quillan-board fault options
    Expect expect;
    const char* message = "";      // failed: the message of the step that failed
    bool marked_done = false;      // failed: the update-done signature reached the flash
};

void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

// The same fault on requests first..last of a kind (the board counts each kind from 1).
std::vector<std::string> each(const char* option, const char* kind, int first, int last)
{
    std::vector<std::string> v;
    for (int n = first; n <= last; ++n) {
        v.push_back(option);
        v.push_back(std::string(kind) + ":" + std::to_string(n));
    }
    return v;
}


class DownloadFault : public ::testing::TestWithParam<Cell> {};

// The board starts in its application, so the run sends every request kind:
// version, signature (update requested), run-bootloader, version, two erases,
// write and verify read per block, signature (update done), run-application,
// version. Counts of the board's kinds: version 1 is the first query, 2 the
// one after run-bootloader, 3 on after run-application; signature 1 is the
// update request, 2 the update-done mark.
TEST_P(DownloadFault, Cell)
{
    const Cell& c = GetParam();
    TempDir dir;
    const std::vector<uint8_t> image = image_bytes(300, 11);  // two whole blocks and a padded one
    write_file(dir.file("image.bin"), image);
    const std::vector<uint8_t> before = patterned_flash();
    std::vector<std::string> options = {"--state", "app"};
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    BoardSession board(dir, options, before);

    const RunResult r = board.run({"-r", "image.bin", "-v"}, std::chrono::seconds(90));
    const std::vector<uint8_t> flash = board.flash();
    const bool exact = flash == flash_after_update(before, image);

    // The invariant, whatever the cell expects.
    ASSERT_TRUE(r.status == 1 || r.status == 2 || r.status == 3) << r.status << "\n" << r.out;
    if (r.status != 3) {
        EXPECT_TRUE(exact) << "success reported with a wrong flash\n" << r.out;
    }

    if (c.expect == Expect::recovered) {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(exact);
        EXPECT_NE(r.out.find("new firmware updated OK\nexit done \n\r"), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.status, 3) << r.out;
        // The failing step's message ends the run.
        EXPECT_NE(r.out.find(std::string(c.message) + "exit done \n\r"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("new firmware updated OK"), std::string::npos);
        const bool marked = std::equal(SIG_DONE, SIG_DONE + 4, flash.begin() + SIG_OFFSET);
        EXPECT_EQ(marked, c.marked_done);
    }
}

const Expect R = Expect::recovered;
const Expect F = Expect::failed;

// The replies of the version query, the run-bootloader and run-application
// requests and the block write each cost their time-out per lost attempt (1.5,
// 2, 5 and 1 s); a version query lost every time costs 10 tries of two
// attempts, 30 s, which sets the matrix's wall time.
INSTANTIATE_TEST_SUITE_P(
    Matrix, DownloadFault,
    ::testing::Values(
        // version query (the first one; the ones after a restart below)
        Cell{"VersionDropOnce", {"--drop", "version:1"}, R},
        Cell{"VersionDropEvery", {"--drop", "version:*"}, F, "Could not connect to remote system, Exiting... !\n\r"},
        Cell{"VersionBadCrc", {"--bad-crc", "version:1"}, R},
        Cell{"VersionGarbage", {"--garbage", "version:*"}, R},
        Cell{"VersionWrongCmd", {"--wrong-cmd", "version:*"}, R},
        Cell{"VersionAfterRunBootDropEvery", each("--drop", "version", 2, 11), F, "unable to start bootloader !\n\r"},
        // a board that is not heard after the new application started is still updated
        Cell{"VersionAfterRunAppDropEvery", each("--drop", "version", 3, 12), R},
        // signature write, update requested
        Cell{"SignatureDropOnce", {"--drop", "signature:1"}, R},
        Cell{"SignatureDropEvery", {"--drop", "signature:*"}, F, "unable to set signature ! \n\r"},
        Cell{"SignatureBadCrc", {"--bad-crc", "signature:1"}, R},
        Cell{"SignatureGarbage", {"--garbage", "signature:1"}, R},
        Cell{"SignatureWrongCmd", {"--wrong-cmd", "signature:1"}, R},
        // run bootloader
        Cell{"RunBootDropOnce", {"--drop", "run-boot:1"}, R},
        Cell{"RunBootDropEvery", {"--drop", "run-boot:*"}, F, "unable to start bootloader !\n\r"},
        Cell{"RunBootBadCrc", {"--bad-crc", "run-boot:1"}, R},
        Cell{"RunBootGarbage", {"--garbage", "run-boot:*"}, R},
        Cell{"RunBootWrongCmd", {"--wrong-cmd", "run-boot:*"}, R},
        // erase
        Cell{"EraseDropOnce", {"--drop", "erase:1"}, R},
        Cell{"EraseDropEvery", {"--drop", "erase:*"}, F, "unable to erase sector at 08010000\n\r"},
        Cell{"EraseBadCrc", {"--bad-crc", "erase:2"}, R},
        Cell{"EraseGarbage", {"--garbage", "erase:*"}, R},
        Cell{"EraseWrongCmd", {"--wrong-cmd", "erase:*"}, R},
        // block write
        Cell{"WriteDropOnce", {"--drop", "write:2"}, R},
        Cell{"WriteDropEvery", {"--drop", "write:*"}, F, "\nWrite to uC Flash error !!!\n"},
        Cell{"WriteBadCrc", {"--bad-crc", "write:3"}, R},
        Cell{"WriteGarbage", {"--garbage", "write:*"}, R},
        Cell{"WriteWrongCmd", {"--wrong-cmd", "write:*"}, R},
        // verify read
        Cell{"ReadDropOnce", {"--drop", "read:1"}, R},
        Cell{"ReadDropEvery", {"--drop", "read:*"}, F, "\nerror during verify occurred !\n"},
        Cell{"ReadBadCrc", {"--bad-crc", "read:2"}, R},
        Cell{"ReadGarbage", {"--garbage", "read:*"}, R},
        Cell{"ReadWrongCmd", {"--wrong-cmd", "read:*"}, R},
        // signature write, update done: a lost reply does not undo the write,
        // so the board is marked although the run reports the failure
        Cell{"FinalSignatureDropOnce", {"--drop", "signature:2"}, R},
        Cell{"FinalSignatureDropEvery", each("--drop", "signature", 2, 5), F, "unable to write signature!\n", true},
        Cell{"FinalSignatureBadCrc", {"--bad-crc", "signature:2"}, R},
        Cell{"FinalSignatureGarbage", {"--garbage", "signature:2"}, R},
        Cell{"FinalSignatureWrongCmd", {"--wrong-cmd", "signature:2"}, R},
        // run application: the board restarts although no reply came
        Cell{"RunAppDropOnce", {"--drop", "run-app:1"}, R},
        Cell{"RunAppDropEvery", {"--drop", "run-app:*"}, F, "unable to start application!\n\r", true},
        Cell{"RunAppBadCrc", {"--bad-crc", "run-app:1"}, R},
        Cell{"RunAppGarbage", {"--garbage", "run-app:*"}, R},
        Cell{"RunAppWrongCmd", {"--wrong-cmd", "run-app:*"}, R}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
