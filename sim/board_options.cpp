/*
 * Turns a command line into a BoardSettings, checking values as they are met and stopping at the
 * first bad one. getopt_long matches each option against LONG_OPTIONS and hands back its code, and
 * the switch in board_parse_options stores the argument that came with it. Nothing is opened or
 * started here; the callers act on the settings once the result is 0. A single-valued option given
 * twice keeps its last value, while fault, busy and stuck entries add up in the order given.
 * getopt keeps its position in globals, so two scans must not run at the same time.
 */
#include "sim/board_options.h"

#include <errno.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/flash.h"

namespace {

// A new option needs an entry here, in the enum, in LONG_OPTIONS and in the switch. The defaults
// in this text are written by hand: the 100 ms has to follow reboot_ms in BoardSettings, and the
// 115200 the fallback that main passes for a device.
const char* const USAGE =
    "usage: quillan-board [options]\n"
    "Plays a board with a bootloader, an application and 1 MiB of NOR flash at 0x08000000\n"
    "(sectors 4 x 16 KiB, 1 x 64 KiB, 7 x 128 KiB) on a serial line. By default it creates a\n"
    "pseudo-terminal and prints the path to open (quillan -p PATH) as the first line of output.\n"
    "It runs until SIGINT, SIGTERM or the end of its standard input (when that is a pipe or a\n"
    "terminal), then writes the flash file and exits 0.\n"
    "\n"
    "  --link PATH           also make a symlink PATH to the pty slave (removed at exit)\n"
    "  --device PATH         open an existing serial device instead of creating a pty (8N1 raw\n"
    "                        at --baud, default 115200)\n"
    "  --baud N              model a UART at N baud (10 bits per byte) both ways: a request\n"
    "                        counts as received when its last byte would have arrived, each\n"
    "                        byte of a reply is handed over when it would have crossed the line.\n"
    "                        With --device: the line rate, and only replies are paced. No\n"
    "                        pacing unless given.\n"
    "  --state boot|app      initial state (default boot)\n"
    "  --boot-version TEXT   bootloader's version text (default \"BOOT 2.1\"); must begin with BOOT\n"
    "  --app-version TEXT    application's version text (default \"APP 1.0\")\n"
    "  --reboot-ms N         silence after run-app/run-boot before the new state answers\n"
    "                        (default 100); bytes arriving meanwhile are lost\n"
    "  --stay-app            run-bootloader is answered but the board stays in its application\n"
    "  --flash FILE          load flash from FILE if it exists (else all 0xFF); written back at exit\n"
    "  --log FILE            one line per request received, reply sent and frame dropped\n"
    "  --program-us N        extra time per programmed memory-write block\n"
    "  --packet-ms N         with --baud: hand the reply bytes over in packets every N ms, as an\n"
    "                        adapter with a latency timer does (each byte waits for the first\n"
    "                        tick after it has crossed the line)\n"
    "\n"
    "Faults (each may be given several times). KIND is one of: version, read, write (memory\n"
    "write other than 4 bytes, normally a 128-byte block), signature (memory write of 4 bytes),\n"
    "erase, run-app, run-boot, any. N is the 1-based count of requests of that KIND, or '*' for\n"
    "every one. A request whose reply a fault drops is still carried out.\n"
    "  --drop KIND:N         do not answer that request\n"
    "  --bad-crc KIND:N      answer with a corrupted CRC\n"
    "  --garbage KIND:N      send some garbage bytes (no 0x3F among them) before the reply\n"
    "  --wrong-cmd KIND:N    first send a reply with another command, then the right reply\n"
    "  --lost KIND:N         the request never reaches the board: not carried out, not answered\n"
    "  --busy KIND:N=MS      be busy for MS ms before answering that request; what arrives\n"
    "                        meanwhile waits on the line and is answered after it\n"
    "  --silent              never answer anything (requests are still carried out)\n"
    "  --stuck ADDR=VAL      the flash byte at ADDR always reads VAL (so verify fails)\n"
    "  --short-read N        memory-read replies carry only the first N (< 128) data bytes, length N\n"
    "\n"
    "A noisy line, in both directions, each direction drawing its own events:\n"
    "  --ber P               each data bit arrives flipped with chance P (1e-5, 0.0001; < 1)\n"
    "  --lose P              each byte is lost with chance P\n"
    "  --extra P             a random byte arrives ahead of each byte with chance P\n"
    "  --seed N              seed of the noise (0..2^64-1): the same seed damages the same bytes of\n"
    "                        the same traffic again. Without it the seed comes from the clock; the\n"
    "                        log's line entry shows it either way.\n"
    "  -h, --help            this text\n"
    "\n"
    "Requests: version (class 1, 0x02) answers the state's text with its terminating zero;\n"
    "memory read (1, 0x04: count, address) answers 128 bytes, 0x00 outside the flash; memory\n"
    "write (2, 0x02: address, bytes) programs by AND, as NOR flash does; erase (3, 0x09: address)\n"
    "sets a sector to 0xFF; run application (3, 0x06) and run bootloader (3, 0x07) answer, then\n"
    "reboot. Every other request gets an empty reply of its command. A reply swaps the station\n"
    "bytes and keeps the request's class.\n"
    "Not answered, like a real bootloader that rejects a request: an erase of an address that\n"
    "is not a sector start; a write that leaves the flash; in the application state a write\n"
    "outside the signature word 0x08010100..0x08010103; a read, write or erase too short to\n"
    "hold its address. Frames with a bad CRC or a length above 502 are dropped unanswered.\n"
    "\n"
    "Log lines (times in microseconds since start):\n"
    "  <t> rx <kind> cls=<hh> cmd=<hh> len=<n>[ addr=<hhhhhhhh>]   first byte on the line\n"
    "  <t> tx <kind> cls=<hh> cmd=<hh> len=<n>[ fault=<names>]     last byte written\n"
    "  <t> drop crc|length|reboot                                  bad frame; bytes lost in a reboot\n"
    "  <t> state boot|app                                          the board came up\n"
    "  <t> line ber=<p> lose=<p> extra=<p> seed=<n>                the noise, at start\n"
    "  <t> noise rx|tx flip=<bits> lose=<n> extra=<n>              what the noise did to the bytes of\n"
    "                                                              one read (rx) or one frame sent (tx)\n";

// Codes start at 256, above any character value, so none can be mistaken for the 'h', ':' or '?'
// that getopt_long also returns.
enum : int {
    OPT_LINK = 256, OPT_DEVICE, OPT_BAUD, OPT_STATE, OPT_BOOT_VERSION, OPT_APP_VERSION, OPT_REBOOT_MS,
    OPT_STAY_APP, OPT_FLASH, OPT_LOG, OPT_PROGRAM_US, OPT_PACKET_MS, OPT_DROP, OPT_BAD_CRC, OPT_GARBAGE, OPT_WRONG_CMD,
    OPT_SILENT, OPT_STUCK, OPT_BUSY, OPT_LOST, OPT_SHORT_READ, OPT_BER, OPT_LOSE, OPT_EXTRA, OPT_SEED,
};

// With a null third field, getopt_long returns the fourth, so --help and -h share one case. The
// all-zero entry ends the table and must stay last. Unique beginnings of names are accepted too:
// --sil means --silent, but --sta fits both --state and --stay-app and is refused. A new name can
// therefore make a shortening that scripts use ambiguous.
const option LONG_OPTIONS[] = {
    {"link", required_argument, nullptr, OPT_LINK},
    {"device", required_argument, nullptr, OPT_DEVICE},
    {"baud", required_argument, nullptr, OPT_BAUD},
    {"state", required_argument, nullptr, OPT_STATE},
    {"boot-version", required_argument, nullptr, OPT_BOOT_VERSION},
    {"app-version", required_argument, nullptr, OPT_APP_VERSION},
    {"reboot-ms", required_argument, nullptr, OPT_REBOOT_MS},
    {"stay-app", no_argument, nullptr, OPT_STAY_APP},
    {"flash", required_argument, nullptr, OPT_FLASH},
    {"log", required_argument, nullptr, OPT_LOG},
    {"program-us", required_argument, nullptr, OPT_PROGRAM_US},
    {"packet-ms", required_argument, nullptr, OPT_PACKET_MS},
    {"drop", required_argument, nullptr, OPT_DROP},
    {"bad-crc", required_argument, nullptr, OPT_BAD_CRC},
    {"garbage", required_argument, nullptr, OPT_GARBAGE},
    {"wrong-cmd", required_argument, nullptr, OPT_WRONG_CMD},
    {"silent", no_argument, nullptr, OPT_SILENT},
    {"busy", required_argument, nullptr, OPT_BUSY},
    {"lost", required_argument, nullptr, OPT_LOST},
    {"stuck", required_argument, nullptr, OPT_STUCK},
    {"short-read", required_argument, nullptr, OPT_SHORT_READ},
    {"ber", required_argument, nullptr, OPT_BER},
    {"lose", required_argument, nullptr, OPT_LOSE},
    {"extra", required_argument, nullptr, OPT_EXTRA},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A whole unsigned number in [lo, hi]; base 0 takes 0x and leading-0 forms.
bool parse_u32(const char* text, int base, uint32_t lo, uint32_t hi, uint32_t& out)
{
    // strtoull would accept a sign and turn -1 into 2^64-1 without an error. An empty text has to
    // be refused here as well, since it would parse as 0 with nothing left over.
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    // Parsed in 64 bits so that a number too big for the result fails the range test: 4294967297
    // is refused, where cutting it to 32 bits first would give 1.
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    // Written only on success, so a refused number leaves the caller's value as it was. The cast
    // loses nothing because v is at most hi.
    out = static_cast<uint32_t>(v);
    return true;
}

// Gives back 1, the "rejected" result of board_parse_options, so a case can report and leave in
// one return statement. The message goes to stderr because the first line of standard output is
// the path that a caller reads.
int usage_error(const char* what, const char* arg)
{
    std::fprintf(stderr, "quillan-board: %s: '%s'\n(quillan-board --help lists the options)\n", what, arg ? arg : "");
    return 1;
}

}  // namespace

// Writes into s as it goes, so after a result of 1 or -1 the settings may be half filled and are
// not to be used. Values not named on the command line keep what s held on entry, which is where
// the defaults come from. getopt_long may reorder the argv pointers.
int board_parse_options(int argc, char** argv, BoardSettings& s)
{
    optind = 0;  // a fresh scan on glibc and musl alike
    // getopt's own messages are turned off; the ':' and default cases report instead, in the same
    // form as the other errors.
    opterr = 0;
    int c;
    int index = 0;
    // The leading ':' makes a missing argument come back as ':' rather than '?', which lets the
    // two be told apart below.
    while ((c = getopt_long(argc, argv, ":h", LONG_OPTIONS, &index)) != -1) {
        uint32_t n = 0;
        FaultRule rule{};
        switch (c) {
        case 'h':
            std::fputs(USAGE, stdout);
            return -1;
        case OPT_LINK: s.link = optarg; break;
        case OPT_DEVICE: s.device = optarg; break;
        case OPT_BAUD:
            // The range starts at 1 because a baud of 0 means "not given": main then paces nothing
            // and opens a device at 115200.
            if (!parse_u32(optarg, 10, 1, 10000000, s.baud)) return usage_error("bad baud rate", optarg);
            break;
        case OPT_STATE:
            if (std::strcmp(optarg, "boot") == 0) s.board.state = BoardState::boot;
            else if (std::strcmp(optarg, "app") == 0) s.board.state = BoardState::app;
            else return usage_error("state must be boot or app", optarg);
            break;
        case OPT_BOOT_VERSION:
            // Only the first four characters count, and case matters: "BOOTX" passes, "boot 2.1"
            // does not.
            if (std::strncmp(optarg, "BOOT", 4) != 0) return usage_error("the bootloader's text must begin with BOOT", optarg);
            // strlen leaves out the terminating zero, so a text of exactly BOARD_TEXT_MAX
            // characters is still accepted.
            if (std::strlen(optarg) > BOARD_TEXT_MAX) return usage_error("version text too long", optarg);
            s.board.boot_version = optarg;
            break;
        case OPT_APP_VERSION:
            if (std::strlen(optarg) > BOARD_TEXT_MAX) return usage_error("version text too long", optarg);
            s.board.app_version = optarg;
            break;
        case OPT_REBOOT_MS:
            // 0 is allowed: the reboot's end is then the moment it begins, and the driver finishes
            // it in the same take_bytes call, before looking at the next byte.
            if (!parse_u32(optarg, 10, 0, 60000, s.reboot_ms)) return usage_error("bad reboot time", optarg);
            break;
        case OPT_STAY_APP: s.board.stay_app = true; break;
        case OPT_FLASH: s.flash_file = optarg; break;
        case OPT_LOG: s.log_file = optarg; break;
        case OPT_PROGRAM_US:
            if (!parse_u32(optarg, 10, 0, 10000000, s.program_us)) return usage_error("bad programming time", optarg);
            break;
        case OPT_PACKET_MS:
            // 0 stays the mark for "no packets", so it cannot be asked for. main uses the interval
            // only when a baud rate is given too, in whichever order the two options come.
            if (!parse_u32(optarg, 10, 1, 60000, s.packet_ms)) return usage_error("bad packet interval", optarg);
            break;
        case OPT_DROP:
        case OPT_BAD_CRC:
        case OPT_GARBAGE:
        case OPT_WRONG_CMD:
        case OPT_LOST: {
            // The last arm takes whatever the others do not name, so a fault option added to the
            // labels above also needs an arm here or it will be stored as FAULT_WRONG_CMD.
            const FaultType type = c == OPT_DROP ? FAULT_DROP
                                 : c == OPT_BAD_CRC ? FAULT_BAD_CRC
                                 : c == OPT_GARBAGE ? FAULT_GARBAGE
                                 : c == OPT_LOST ? FAULT_LOST
                                                    : FAULT_WRONG_CMD;
            if (!parse_fault_rule(type, optarg, rule)) return usage_error("fault wants KIND:N or KIND:*", optarg);
            // Rules are added, not replaced, so --drop read:1 --drop read:3 leaves both in the
            // list.
            s.board.faults.push_back(rule);
            break;
        }
        case OPT_SILENT: s.board.silent = true; break;
        case OPT_BUSY: {
            BusyRule busy{};
            if (!parse_busy_rule(optarg, busy)) return usage_error("busy wants KIND:N=MS or KIND:*=MS", optarg);
            s.board.busy.push_back(busy);
            break;
        }
        case OPT_STUCK: {
            const std::string text = optarg;
            // Split at the first '='. For "0x08000010=0x7F" eq is 10, so the address is parsed
            // from the ten characters before it and the value from position 11 on, giving 127. A
            // side left empty, or a second '=', is refused by parse_u32. Base 0 means that a
            // leading 0 reads as octal: "010" is 8.
            const size_t eq = text.find('=');
            uint32_t addr = 0, value = 0;
            if (eq == std::string::npos || !parse_u32(text.substr(0, eq).c_str(), 0, 0, 0xFFFFFFFF, addr) ||
                !parse_u32(text.c_str() + eq + 1, 0, 0, 0xFF, value))
                return usage_error("stuck byte wants ADDR=VAL", optarg);
            // Tested here so that a wrong address is reported at the start instead of leaving a
            // fault that no request could meet.
            if (!flash_contains(addr, 1)) return usage_error("stuck address outside the flash", optarg);
            s.stuck.emplace_back(addr, static_cast<uint8_t>(value));
            break;
        }
        case OPT_SHORT_READ:
            // The upper bound is one below a full read, so the reply really is short; 0 is a
            // length like any other. The number goes through n because short_read is an int and
            // parse_u32 fills a uint32_t.
            if (!parse_u32(optarg, 10, 0, MEM_READ_SIZE - 1, n)) return usage_error("short read wants 0..127", optarg);
            s.board.short_read = static_cast<int>(n);
            break;
        case OPT_BER:
        case OPT_LOSE:
        case OPT_EXTRA: {
            // A reference, so that line_parse_rate writes straight into the rate the option names.
            double& rate = c == OPT_BER ? s.noise.ber : c == OPT_LOSE ? s.noise.lose : s.noise.extra;
            if (!line_parse_rate(optarg, rate)) return usage_error("a rate wants a number from 0 to below 1", optarg);
            break;
        }
        case OPT_SEED: {
            errno = 0;
            char* end = nullptr;
            // Parsed apart from parse_u32 because a seed may use all 64 bits. Base 0 takes
            // decimal, 0x and leading-0 forms, so a seed copied from the log in decimal works as
            // it stands.
            s.seed = std::strtoull(optarg, &end, 0);
            // An empty text would pass as 0 and "-1" as 2^64-1, both without an error from
            // strtoull, hence the tests on the first character.
            if (!*optarg || *optarg == '-' || *end != '\0' || errno != 0) return usage_error("bad seed", optarg);
            // Kept apart from the value so that 0 can be asked for as a seed; board_driver_start
            // looks at this flag, not at the number.
            s.seed_given = true;
            break;
        }
        case ':':
            // getopt_long has already stepped past the option, so the word before optind is the
            // one to show: for a final --baud with nothing after it, that is "--baud" itself.
            return usage_error("option needs an argument", argv[optind - 1]);
        default:
            return usage_error("unknown option", argv[optind - 1]);
        }
    }
    // What remains after the scan is words that are not options. None has a meaning here, so a
    // forgotten "--" in front of a name is reported instead of ignored.
    if (optind < argc) return usage_error("unexpected argument", argv[optind]);
    // Tested after the loop, so the pair is refused whichever of the two comes first.
    if (!s.link.empty() && !s.device.empty()) return usage_error("--link makes a link to a pty, not to --device", s.link.c_str());
    return 0;
}

