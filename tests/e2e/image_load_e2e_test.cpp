// What a run says before its first request: an image that cannot be used,
// a port that is no serial port, a read-out file that cannot be created; and
// one image, read once, for every board of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "link/crc32.h"
#include "tests/e2e/board_session.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

using namespace std::chrono_literals;

const std::string kBanner = "Firmware update utility v1.1, visit https://quillan.example.org \n\r";
const std::string kExit = "exit done \n\r";
const std::string kOpenFailed = "Could not init local system, Exiting... !\n\r";

}  // namespace

// Each case: the command line, the lines on standard output and error, the status.
// None needs a board: each ends before the first request.
TEST(ImageLoadE2E, MessagesBeforeTheFirstRequestNameTheFileAndWhy)
{
    TempDir dir;
    write_file(dir.file("plain.txt"), {'x'});
    mkdir(dir.file("folder").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"-p", "/dev/null"}, kBanner + kOpenFailed + kExit, "Could not open Comport: /dev/null\nNot a serial port\n"},
        {{"-p", dir.file("plain.txt")},
         kBanner + kOpenFailed + kExit,
         "Could not open Comport: " + dir.file("plain.txt") + "\nNot a serial port\n"},
        {{"-p", "/dev/quillan-none", "-r", "nothere.bin"},
         kBanner + "opening local file <nothere.bin> for reading...\n\rCould not open local file for reading...\n\r" + kExit,
         "Could not open local file nothere.bin: No such file or directory\n"},
        {{"-p", "/dev/quillan-none", "-r", "folder"},
         kBanner + "\n\rError reading binary file !\n\r" + kExit,
         "Could not read local file folder: Is a directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QUILLAN_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, dir.path(), 20s);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A read-out into a folder that does not exist keeps the line scripts match
// and names the file and why on standard error.
TEST(ImageLoadE2E, ReadOutFileThatCannotBeCreated)
{
    TempDir dir;
    BoardSession board(dir, {"--state", "boot"});
    const RunResult r = board.run({"-w", "missing/out.bin", "-l", "256"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("opening local file <missing/out.bin> for writing...\n\r"
                         "\nsorry could not find binary file to download ! \n\r"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "Could not create local file missing/out.bin: No such file or directory\n");
}

// An image with nothing to program is refused before any request: the board
// keeps its application.
TEST(ImageLoadE2E, ImagesWithoutDataAreRefused)
{
    struct Case {
        const char* file;
        std::string content;
        std::string printed;
    };
    const Case cases[] = {
        {"empty.bin", "", "image file <empty.bin> refused: empty, no data to program\n\r"},
        {"end.hex", ":00000001FF\n", "image file <end.hex> refused: no data records\n\r"},
        {"end.srec", "S0030000FC\nS9030000FC\n", "image file <end.srec> refused: no data records\n\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        write_file(dir.file(c.file), std::vector<uint8_t>(c.content.begin(), c.content.end()));
        const std::vector<uint8_t> before = patterned_flash();
        BoardSession board(dir, {"--state", "app"}, before);
        const RunResult r = board.run({"-r", c.file});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, kBanner + c.printed + kExit);
        EXPECT_EQ(board.requests(), std::vector<std::string>{});
        EXPECT_EQ(board.flash(), before);
    }
}

// A piped image is read once, before any port opens: both boards get it
// whole, and the summary names its size and CRC-32 once.
TEST(ImageLoadE2E, TwoPortsFromAPipeGetTheSameImage)
{
    const std::vector<uint8_t> image = image_bytes(5000, 21);
    const std::vector<uint8_t> before = patterned_flash();
    TempDir work;
    write_file(work.file("fw.bin"), image);
    TempDir dir1, dir2;
    BoardSession b1(dir1, {"--state", "app"}, before);
    BoardSession b2(dir2, {"--state", "boot"}, before);
    const RunResult r = run_program({"/bin/sh", "-c",
                                     "cat fw.bin | exec " QUILLAN_BIN " -r /dev/stdin -v -p " + b1.port() + "," + b2.port()},
                                    work.path(), 120s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    char line[96];
    std::snprintf(line, sizeof line, "\nImage /dev/stdin: 5000 bytes, CRC-32 0x%08X\n",
                  static_cast<unsigned>(crc32_final(crc32_update(CRC32_START, image.data(), image.size()))));
    EXPECT_NE(r.out.find(std::string("\nSummary:") + line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line), r.out.rfind(line)) << r.out;
    EXPECT_EQ(b1.flash(), flash_after_update(before, image));
    EXPECT_EQ(b2.flash(), flash_after_update(before, image));
}
