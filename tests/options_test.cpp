/*
 * Runs the command line parser on made-up argument lists and compares its result, both output
 * streams and the options it fills in. The fixture's parse() builds an argv, captures the streams
 * around the call and leaves the options in a member, where the test reads them before its next
 * parse() replaces them. Most tests walk a table of cases and trace the joined arguments, so a
 * failure shows its command line. The early search for --events is run on the same cases as the
 * parser and must agree with it. Number conversion is checked on its own at the end, without the
 * fixture.
 */
#include "app/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What one run of the parser showed: its return value and the exact text of each stream. The
// options themselves stay in the fixture's options_.
struct Parsed {
    int result;
    std::string out;
    std::string err;
};

// parse_options keeps pointers into argv, so the strings live as long as the fixture.
class OptionsTest : public ::testing::Test {
protected:
    // Each call invalidates the pointers left in options_ by the call before, since storage_ and
    // argv_ are rebuilt. Read whatever is needed from options_ before parsing again.
    Parsed parse(std::vector<std::string> args)
    {
        // Starts again from the defaults; flags or ports from an earlier parse in the same test
        // would otherwise show up in this one.
        options_ = RunOptions{};
        args.insert(args.begin(), "quillan");
        // The strings must be in their final place before their addresses are taken. Adding to
        // storage_ after the loop below could move them and leave argv_ dangling.
        storage_ = std::move(args);
        argv_.clear();
        for (auto& a : storage_) argv_.push_back(a.data());
        // argv ends with a null pointer as it does for main(). The count passed below comes from
        // storage_, so it leaves this entry out.
        argv_.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = parse_options(static_cast<int>(storage_.size()), argv_.data(), options_);
        // Pushes out what stdio still buffers while the capture is in place, so that it lands in
        // the captured text.
        std::fflush(stdout);
        std::fflush(stderr);
        Parsed p{r, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        return p;
    }
    // The environment belongs to the whole process, so the variable one test sets would change how
    // later tests parse. TearDown also runs after a failed assertion.
    void TearDown() override { unsetenv("POSIXLY_CORRECT"); }

    std::vector<std::string> storage_;
    std::vector<char*> argv_;
    RunOptions options_;
};

// Compared byte for byte, so spacing, spelling and the space before the first newline all count. A
// change to the help text has to be made here as well.
const std::string kUsage =
    "        Usage: quillan [-vghls] [-[rwRWM] filename.bin] [-p <port>] \n"
    "        -p selected COM Port (default COM2)\n"
    "        -b baudrate (default 115200)\n"
    "        -w filename  write uC memory to file, must be used with -l parameter\n"
    "        -r filename  file to read from and program to uC memory \n"
    "        -v verify during programming\n"
    "        -g 0x12345678   address offset for read/write \n"
    "        -l length (uint32)  of memory to read from uC \n"
    "        -W fname Write data to new created file fname on remote client\n"
    "        -R fname Read file fname from remote client\n"
    "        -M fname reMove file on remote client\n"
    "        -s act as remote client system\n"
    "        -n disable Bus timout for debugging purposes\n"
    "        -c Connect as Com Master and exchange Com bus roles afterwards\n"
    "        -h Show this help\n";

// Goes to stderr with no usage text after it, unlike most other rejections. The order of the rates
// is part of the comparison.
const std::string kRates =
    "Invalid baud rate, valid options are:\n 1200\n 2400\n 4800\n 9600\n 19200\n 38400\n 57600\n 115200\n"
    " 128000\n 256000\n 230400\n 460800\n 921600\n";

}  // namespace

// With no arguments the parse succeeds and prints nothing. The two streams are joined so that one
// comparison shows both are empty.
TEST_F(OptionsTest, NoArgumentsKeepsEveryDefault)
{
    Parsed p = parse({});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.out + p.err, "");
    const RunOptions& o = options_;
    EXPECT_STREQ(o.port_name, "COM2");
    EXPECT_EQ(o.baud, 115200u);
    EXPECT_STREQ(o.file_name, "testrom.bin");
    EXPECT_EQ(o.start_address, 0x08010200u);
    EXPECT_EQ(o.length, 0u);
    // One check for all the flags: a failure says that some flag was set, but not which.
    EXPECT_FALSE(o.length_given || o.read_memory || o.update || o.verify || o.serve || o.no_bus_timeout ||
                 o.role_change || o.put_file || o.get_file || o.remove_file || o.list_dir);
}

// Rejected command lines: exact streams and result.
TEST_F(OptionsTest, RejectedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // What -l 16 prints while the start address still has its default: 16 is 10 in hex.
    const std::string lines256 =
        "Length of memory to read from uC: 16 dec, 00000010 hex \nStart address to read from uC: 08010200 hex \n";
    // Builds "0,1,...,64", which is 65 different names: one more than the limit, with no duplicate
    // that could be reported instead.
    std::string sixty_five = "0";
    for (int i = 1; i <= 64; ++i) sixty_five += "," + std::to_string(i);
    // Several rows fix which complaint comes first. Parsing stops at the first bad option, so "-b
    // 300 -x" reports the rate and not -x, while "-l 16 -h" has already printed its length lines
    // when -h is reached. For stray arguments only the first is named, as in "first -s second".
    // Conflicts between options, such as -r with -w, are found in either order.
    const std::vector<Case> cases = {
        {{"-h"}, kUsage, ""},
        {{"-l", "16", "-h"}, lines256 + kUsage, ""},
        {{"-x"}, kUsage, "quillan: invalid option -- x\n"},
        {{"-vx", "-r", "a"}, kUsage, "quillan: invalid option -- x\n"},
        {{"--long"}, kUsage, "quillan: invalid option -- -\n"},
        {{"-:"}, kUsage, "quillan: invalid option -- :\n"},
        {{"-p"}, kUsage, "quillan: option requires an argument -- p\n"},
        {{"-s", "-b"}, kUsage, "quillan: option requires an argument -- b\n"},
        {{"-b", "1000"}, "", kRates},
        {{"-b", "300", "-x"}, "", kRates},
        {{"-w", "out.bin", "-r", "in.bin"}, "", "ERROR: Invalid options, can't read & write at the same time\n"},
        {{"-r", "in.bin", "-w", "out.bin", "-l", "1"}, "", "ERROR: Invalid options, can't read & write at the same time\n"},
        {{"-s", "extra"}, "Invalid option ====> extra <====\r\n\n" + kUsage, ""},
        {{"first", "-s", "second"}, "Invalid option ====> first <====\r\n\n" + kUsage, ""},
        {{"-s", "--", "-r", "x.bin"}, "Invalid option ====> -r <====\r\n\n" + kUsage, ""},
        {{"-s", "-"}, "Invalid option ====> - <====\r\n\n" + kUsage, ""},
        {{"-v"}, kUsage, "ERROR: Invalid usage, -v is only valid when writing\n"},
        {{"-v", "-w", "out.bin", "-l", "16"}, lines256 + kUsage, "ERROR: Invalid usage, -v is only valid when writing\n"},
        {{"-w", "out.bin"}, kUsage, "ERROR: Invalid usage, please specify a length\n"},
        // Several ports update or read out, nothing else; each port once.
        {{"-p", "a,b"}, kUsage, "ERROR: Invalid usage, several ports only with -r or -w\n"},
        {{"-p", "a", "-p", "b", "-W", "f"}, kUsage, "ERROR: Invalid usage, several ports only with -r or -w\n"},
        {{"-p", "a,b", "-r", "f", "-s"}, kUsage, "ERROR: Invalid usage, several ports only with -r or -w\n"},
        {{"-p", "a,b", "-r", "f", "-c"}, kUsage, "ERROR: Invalid usage, several ports only with -r or -w\n"},
        {{"-p", "a,,b", "-r", "f"}, kUsage, "ERROR: Invalid usage, empty port name in -p a,,b\n"},
        {{"-p", "a,", "-r", "f"}, kUsage, "ERROR: Invalid usage, empty port name in -p a,\n"},
        {{"-p", "a", "-r", "f", "-p", "b,a"}, kUsage, "ERROR: Invalid usage, port a given twice\n"},
        {{"-p", sixty_five, "-r", "f"}, kUsage, "ERROR: Invalid usage, at most 64 ports at once\n"},
        {{"-p", "a,usb:0403", "-r", "f"}, "", "Invalid port selector usb:0403, expected usb:VID:PID, "
                                              "usb:VID:PID:SERIAL or usb-serial:SERIAL\n"},
        // A stray argument is reported before the -v and length checks.
        {{"-v", "stray"}, "Invalid option ====> stray <====\r\n\n" + kUsage, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.args);
        // Each row returns 1, including -h, which prints its text to stdout and nothing to stderr.
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST_F(OptionsTest, AcceptedCommandLinesSetTheirFields)
{
    // Covers the ways to give a value: r ends a group of letters and takes the next argument,
    // while -p has its value attached. The rate may be hexadecimal: 0x1c200 is 65536 + 49152 + 512
    // = 115200.
    Parsed p = parse({"-vr", "image.bin", "-pCOM12", "-b", "0x1c200"});
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(options_.verify && options_.update);
    EXPECT_STREQ(options_.file_name, "image.bin");
    EXPECT_STREQ(options_.port_name, "COM12");
    EXPECT_EQ(options_.baud, 115200u);

    // An argument may begin with a minus sign; the last of a repeated letter counts.
    p = parse({"-r", "a.bin", "-p", "-weird", "-r", "b.bin"});
    ASSERT_EQ(p.result, 0);
    EXPECT_STREQ(options_.port_name, "-weird");
    EXPECT_STREQ(options_.file_name, "b.bin");

    // Six file options share one name; the last one given wins.
    p = parse({"-W", "a.bin", "-R", "b.bin"});
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(options_.put_file && options_.get_file);
    EXPECT_STREQ(options_.file_name, "b.bin");

    // -M and -D both store a file name, so "dir", given last, replaces "m", yet both flags stay
    // set.
    p = parse({"-s", "-n", "-c", "-M", "m", "-D", "dir"});
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(options_.serve && options_.no_bus_timeout && options_.role_change &&
                options_.remove_file && options_.list_dir);
    EXPECT_STREQ(options_.file_name, "dir");

    // A length of 0 is accepted because length_given records that -l was present. The value alone
    // could not tell this from a missing -l, which is rejected with -w.
    p = parse({"-w", "out.bin", "-l", "0"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(options_.read_memory && options_.length_given);

    // Several ports, in the order given, from lists and repeated letters.
    p = parse({"-p", "ttyUSB0,usb-serial:QA0002", "-r", "fw.hex", "-pCOM2"});
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(options_.ports, (std::vector<std::string>{"ttyUSB0", "usb-serial:QA0002", "COM2"}));
    p = parse({"-w", "out.bin", "-l", "16", "-p", "a,b"});
    EXPECT_EQ(p.result, 0);
    // Two and not five: parse() reset the options, so the three ports of the command line before
    // are gone.
    EXPECT_EQ(options_.ports.size(), 2u);
}

// The long options are whole arguments; any other "--name" keeps the letters' diagnostic (above).
TEST_F(OptionsTest, LongOptionsAndPortSelectors)
{
    // Follows kUsage when help is asked for with --help. The short -h and the error cases print
    // kUsage alone.
    const std::string help_tail =
        "        --list-ports  list the serial ports: path, driver, USB VID:PID, serial number, maker, product\n"
        "        --events FILE write the run's events as JSON lines to FILE (- for standard output,\n"
        "                      the console text then going to standard error)\n"
        "        --ledger PATH|URI  record each board's operation in the ledger: an SQLite file or\n"
        "                      postgresql://... (also QUILLAN_LEDGER; see quillan-ledger)\n"
        "        --ledger-spool PATH  where records wait when the PostgreSQL server cannot take them\n"
        "        --board-id ADDR[:LEN]  with -r or -w: record LEN bytes (12, at most 128) at ADDR as the\n"
        "                      board's identity, read before anything is erased\n"
        "        --version     show the name and version\n"
        "        --help        show this help\n"
        "        -p also takes a USB adapter by identity: usb:VID:PID, usb:VID:PID:SERIAL, usb-serial:SERIAL\n"
        "           (VID and PID in hex, as --list-ports shows them)\n"
        "           and a port on another machine: rfc2217://HOST:PORT or tcp://HOST:PORT (ser2net)\n"
        "        -p again, or a comma list, with -r or -w: up to 64 boards at once\n";
    struct Case {
        std::vector<std::string> args;
        int result;
        // Tells apart the two meanings of result 1: true when help or the version was asked for,
        // false when the command line was rejected.
        bool info_shown;
        bool list_ports;
        std::string out;
        std::string err;
    };
    // Begins with a space because each row supplies the start of the message up to the comma,
    // including the selector at fault.
    const std::string bad_selector = " expected usb:VID:PID, usb:VID:PID:SERIAL or usb-serial:SERIAL\n";
    const std::string bad_address = " expected rfc2217://HOST:PORT or tcp://HOST:PORT (an IPv6 HOST in brackets: [::1])\n";
    const std::vector<Case> cases = {
        {{"--help"}, 1, true, false, kUsage + help_tail, ""},
        {{"-s", "--help", "-x"}, 1, true, false, kUsage + help_tail, ""},
        {{"--version"}, 1, true, false, "quillan " QUILLAN_VERSION "\n", ""},
        {{"--list-ports"}, 0, false, true, "", ""},
        {{"-p", "--help"}, 0, false, false, "", ""},  // an option's argument, not an option
        {{"--", "--help"}, 1, false, false, "Invalid option ====> --help <====\r\n\n" + kUsage, ""},
        {{"--helpx"}, 1, false, false, kUsage, "quillan: invalid option -- -\n"},
        {{"-p", "usb:0403:6001:A1"}, 0, false, false, "", ""},
        {{"-pusb-serial:X"}, 0, false, false, "", ""},
        {{"-p", "usb:0403"}, 1, false, false, "", "Invalid port selector usb:0403," + bad_selector},
        {{"-p", "usb-serial:"}, 1, false, false, "", "Invalid port selector usb-serial:," + bad_selector},
        {{"-p", "rfc2217://rack2:3001"}, 0, false, false, "", ""},
        {{"-r", "f", "-p", "COM3,tcp://[::1]:4000"}, 0, false, false, "", ""},
        {{"-p", "rfc2217://rack2"}, 1, false, false, "", "Malformed port address rfc2217://rack2," + bad_address},
        {{"-p", "COM3,telnet://h:1"}, 1, false, false, "", "Malformed port address telnet://h:1," + bad_address},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.result);
        // These read the options left by the parse() call just above, so they must come before the
        // next one.
        EXPECT_EQ(options_.info_shown, c.info_shown);
        EXPECT_EQ(options_.list_ports, c.list_ports);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}

// --events takes its value as the next argument or after '='; the early look
// for it reads the command line as the parser does, and says nothing.
TEST_F(OptionsTest, EventsOptionAndItsEarlyLook)
{
    // Each row is used twice, first for the full parser and then for the early look. The result
    // and err fields describe only the parser.
    struct Case {
        std::vector<std::string> args;
        int result;
        const char* events;  // what parse_options and find_events_option both find
        std::string err;
    };
    // The last --events wins, and "-" is passed on as it stands. After "--" the word is an
    // ordinary argument, so nothing is found there.
    const std::vector<Case> cases = {
        {{"--events", "ev.json", "-s"}, 0, "ev.json", ""},
        {{"-s", "--events=-"}, 0, "-", ""},
        {{"--events", "a", "--events", "b"}, 0, "b", ""},
        {{"--events", "--help"}, 0, "--help", ""},  // the value, not an option
        {{"-p", "--events", "-s"}, 0, nullptr, ""},  // -p's value
        {{"-s", "--", "--events", "x"}, 1, nullptr, ""},
        {{"-s", "--eventsx", "x"}, 1, nullptr, "quillan: invalid option -- -\n"},
        {{"-s", "--events"}, 1, nullptr, "quillan: option '--events' requires an argument\n"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.err, c.err);
        // After a rejected command line the parser's events field is not compared; the early look
        // below is checked for every row.
        if (c.result == 0) {
            // Compares presence first, since the strings can be compared only when both exist.
            EXPECT_EQ(options_.events == nullptr, c.events == nullptr);
            if (options_.events && c.events) {
                EXPECT_STREQ(options_.events, c.events);
            }
        }

        // Works on its own copy, so the early look sees the arguments in the order given, whatever
        // the parser did with its argv.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "quillan");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // A copy of the pointers, not of the text. Comparing it afterwards shows that the look
        // neither reorders nor replaces entries, which matters because the parser has to read the
        // same argv later.
        const std::vector<char*> before = argv;
        testing::internal::CaptureStderr();
        const char* found = find_events_option(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(argv, before);
        EXPECT_EQ(found == nullptr, c.events == nullptr);
        if (found && c.events) {
            EXPECT_STREQ(found, c.events);
        }
    }
}

// The length lines are printed as soon as -l is met. With "-l 256 -g 0" they therefore show the
// default start address 08010200, although the options end up with 0.
TEST_F(OptionsTest, LengthLinesShowTheStartAddressGivenSoFar)
{
    Parsed p = parse({"-l", "256", "-g", "0"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.out,
              "Length of memory to read from uC: 256 dec, 00000100 hex \n"
              "Start address to read from uC: 08010200 hex \n");
    EXPECT_EQ(options_.start_address, 0u);

    // Each -l prints its own pair of lines, both with the 0x10 set before them. The largest 32-bit
    // value must appear as 4294967295 and not as a negative number.
    p = parse({"-g", "0x10", "-l", "1", "-l", "0xFFFFFFFF"});
    EXPECT_EQ(p.out,
              "Length of memory to read from uC: 1 dec, 00000001 hex \n"
              "Start address to read from uC: 00000010 hex \n"
              "Length of memory to read from uC: 4294967295 dec, ffffffff hex \n"
              "Start address to read from uC: 00000010 hex \n");
}

TEST_F(OptionsTest, PosixlyCorrectStopsAtTheFirstNonOption)
{
    // Has to be set before parse(), which runs the scan. The last argument 1 replaces a value
    // already in the environment.
    setenv("POSIXLY_CORRECT", "1", 1);
    Parsed p = parse({"-s", "name", "-x"});
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.err, "");  // -x is never scanned
    EXPECT_EQ(p.out, "Invalid option ====> name <====\r\n\n" + kUsage);
}

// The base follows the prefix: 0x is hexadecimal, a leading 0 octal, anything else decimal.
// Conversion stops at the first character that does not fit, and text without digits gives 0 and
// no error.
TEST(ParseNumber, AutomaticBaseSignAndOverflowIn32Bits)
{
    struct Case {
        const char* text;
        uint32_t value;
    };
    // "0300" is octal, 3 * 64 = 192, and "089" stops at the 8, leaving 0. A minus sign wraps
    // within 32 bits: -1 becomes 0xFFFFFFFF and -4294967295 becomes 1. A magnitude beyond 32 bits
    // gives 0xFFFFFFFF with either sign, so 4294967296 does not wrap to 0.
    const Case cases[] = {
        {"115200", 115200},       {"0x1c200", 115200},        {"0X1C200", 115200},   {"0300", 192},
        {"0", 0},                 {"", 0},                    {"abc", 0},            {"12abc", 12},
        {"089", 0},               {"0x", 0},                  {"0xg", 0},            {" 42", 42},
        {"-1", 0xFFFFFFFFu},      {"-0x10", 0xFFFFFFF0u},     {"+7", 7},             {"134283776", 0x08010200u},
        {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0xFFFFFFFFu}, {"99999999999999999999", 0xFFFFFFFFu},
        {"-4294967296", 0xFFFFFFFFu}, {"-4294967295", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.value) << '"' << c.text << '"';
}
