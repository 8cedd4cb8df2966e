// quillan-board: a simulated board on a pseudo-terminal (or a serial device),
// with a bootloader, an application and NOR flash, for tests, CI and demos.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/event_log.h"
#include "sim/flash.h"
#include "sim/line.h"
#include "sim/line_model.h"

namespace {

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
    "  --packet-ms N         with --baud: hand the reply bytes over in packets every N ms, as an\n"
    "                        adapter with a latency timer does (each byte waits for the first\n"
    "                        tick after it has crossed the line)\n"
    "  --state boot|app      initial state (default boot)\n"
    "  --boot-version TEXT   bootloader's version text (default \"BOOT 2.1\"); must begin with BOOT\n"
    "  --app-version TEXT    application's version text (default \"APP 1.0\")\n"
    "  --reboot-ms N         silence after run-app/run-boot before the new state answers\n"
    "                        (default 100); bytes arriving meanwhile are lost\n"
    "  --stay-app            run-bootloader is answered but the board stays in its application\n"
    "  --flash FILE          load flash from FILE if it exists (else all 0xFF); written back at exit\n"
    "  --log FILE            one line per request received, reply sent and frame dropped\n"
    "  --program-us N        extra time per programmed memory-write block\n"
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

struct Settings {
    BoardConfig board;
    std::string link;
    std::string device;
    uint32_t baud = 0;
    uint32_t reboot_ms = 100;
    uint32_t program_us = 0;
    uint32_t packet_ms = 0;
    std::string flash_file;
    std::string log_file;
    std::vector<std::pair<uint32_t, uint8_t>> stuck;
    LineRates noise;
    uint64_t seed = 0;
    bool seed_given = false;
};

enum : int {
    OPT_LINK = 256, OPT_DEVICE, OPT_BAUD, OPT_STATE, OPT_BOOT_VERSION, OPT_APP_VERSION, OPT_REBOOT_MS,
    OPT_STAY_APP, OPT_FLASH, OPT_LOG, OPT_PROGRAM_US, OPT_PACKET_MS, OPT_DROP, OPT_BAD_CRC, OPT_GARBAGE, OPT_WRONG_CMD,
    OPT_SILENT, OPT_STUCK, OPT_BUSY, OPT_LOST, OPT_SHORT_READ, OPT_BER, OPT_LOSE, OPT_EXTRA, OPT_SEED,
};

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
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

int usage_error(const char* what, const char* arg)
{
    std::fprintf(stderr, "quillan-board: %s: '%s'\n(quillan-board --help lists the options)\n", what, arg ? arg : "");
    return 1;
}

// 0: run; 1: the command line is rejected; -1: help was printed.
int parse_command_line(int argc, char** argv, Settings& s)
{
    opterr = 0;
    int c;
    int index = 0;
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
            if (!parse_u32(optarg, 10, 1, 10000000, s.baud)) return usage_error("bad baud rate", optarg);
            break;
        case OPT_STATE:
            if (std::strcmp(optarg, "boot") == 0) s.board.state = BoardState::boot;
            else if (std::strcmp(optarg, "app") == 0) s.board.state = BoardState::app;
            else return usage_error("state must be boot or app", optarg);
            break;
        case OPT_BOOT_VERSION:
            if (std::strncmp(optarg, "BOOT", 4) != 0) return usage_error("the bootloader's text must begin with BOOT", optarg);
            if (std::strlen(optarg) > BOARD_TEXT_MAX) return usage_error("version text too long", optarg);
            s.board.boot_version = optarg;
            break;
        case OPT_APP_VERSION:
            if (std::strlen(optarg) > BOARD_TEXT_MAX) return usage_error("version text too long", optarg);
            s.board.app_version = optarg;
            break;
        case OPT_REBOOT_MS:
            if (!parse_u32(optarg, 10, 0, 60000, s.reboot_ms)) return usage_error("bad reboot time", optarg);
            break;
        case OPT_STAY_APP: s.board.stay_app = true; break;
        case OPT_FLASH: s.flash_file = optarg; break;
        case OPT_LOG: s.log_file = optarg; break;
        case OPT_PACKET_MS:
            if (!parse_u32(optarg, 10, 1, 60000, s.packet_ms)) return usage_error("bad packet interval", optarg);
            break;
        case OPT_PROGRAM_US:
            if (!parse_u32(optarg, 10, 0, 10000000, s.program_us)) return usage_error("bad programming time", optarg);
            break;
        case OPT_DROP:
        case OPT_BAD_CRC:
        case OPT_GARBAGE:
        case OPT_WRONG_CMD:
        case OPT_LOST: {
            const FaultType type = c == OPT_DROP ? FAULT_DROP
                                 : c == OPT_BAD_CRC ? FAULT_BAD_CRC
                                 : c == OPT_GARBAGE ? FAULT_GARBAGE
                                 : c == OPT_LOST ? FAULT_LOST
                                                    : FAULT_WRONG_CMD;
            if (!parse_fault_rule(type, optarg, rule)) return usage_error("fault wants KIND:N or KIND:*", optarg);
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
            const size_t eq = text.find('=');
            uint32_t addr = 0, value = 0;
            if (eq == std::string::npos || !parse_u32(text.substr(0, eq).c_str(), 0, 0, 0xFFFFFFFF, addr) ||
                !parse_u32(text.c_str() + eq + 1, 0, 0, 0xFF, value))
                return usage_error("stuck byte wants ADDR=VAL", optarg);
            if (!flash_contains(addr, 1)) return usage_error("stuck address outside the flash", optarg);
            s.stuck.emplace_back(addr, static_cast<uint8_t>(value));
            break;
        }
        case OPT_SHORT_READ:
            if (!parse_u32(optarg, 10, 0, MEM_READ_SIZE - 1, n)) return usage_error("short read wants 0..127", optarg);
            s.board.short_read = static_cast<int>(n);
            break;
        case OPT_BER:
        case OPT_LOSE:
        case OPT_EXTRA: {
            double& rate = c == OPT_BER ? s.noise.ber : c == OPT_LOSE ? s.noise.lose : s.noise.extra;
            if (!line_parse_rate(optarg, rate)) return usage_error("a rate wants a number from 0 to below 1", optarg);
            break;
        }
        case OPT_SEED: {
            errno = 0;
            char* end = nullptr;
            s.seed = std::strtoull(optarg, &end, 0);
            if (!*optarg || *optarg == '-' || *end != '\0' || errno != 0) return usage_error("bad seed", optarg);
            s.seed_given = true;
            break;
        }
        case ':':
            return usage_error("option needs an argument", argv[optind - 1]);
        default:
            return usage_error("unknown option", argv[optind - 1]);
        }
    }
    if (optind < argc) return usage_error("unexpected argument", argv[optind]);
    if (!s.link.empty() && !s.device.empty()) return usage_error("--link makes a link to a pty, not to --device", s.link.c_str());
    return 0;
}

int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
    stop_requested = 1;
    const int saved = errno;
    const char b = 1;
    if (::write(signal_pipe[1], &b, 1) < 0) {
    }
    errno = saved;
}

bool install_signals()
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);  // a background board reading its terminal gets EIO instead of stopping
    return true;
}

// The end of standard input stops the board only when it can end: a pipe,
// socket or terminal. /dev/null or a file (a background job) would end it at once.
bool stdin_watched()
{
    struct stat st{};
    if (fstat(STDIN_FILENO, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
}

struct Sim {
    Settings set;
    Board board;
    Line line;
    EventLog log;
    FrameReceiver receiver;
    FrameBuffer request;
    uint64_t start_ns = 0;
    uint64_t frame_start_ns = 0;  // the first byte of the frame being received went on the line
    bool model_rx = false;        // requests cross a modelled line (a pty at --baud)
    uint64_t rx_line_free_ns = 0; // when the modelled line has carried the last byte read
    bool rebooting = false;
    bool reboot_drop_logged = false;
    uint64_t reboot_end_ns = 0;
    BoardState reboot_target = BoardState::boot;
    bool noisy = false;
    LineModel noise_rx, noise_tx;
    std::vector<uint8_t> noise_buf;
};

uint64_t since_start_us(const Sim& sim, uint64_t t_ns) { return t_ns > sim.start_ns ? (t_ns - sim.start_ns) / 1000 : 0; }

// Sends over the line, through its noise when it has any.
bool send_bytes(Sim& sim, const uint8_t* bytes, size_t count)
{
    if (!sim.noisy) return line_send(sim.line, bytes, count);
    sim.noise_buf.clear();
    const LineDamage d = line_model_pass(sim.noise_tx, bytes, count, sim.noise_buf);
    if (d.any()) log_noise(sim.log, since_start_us(sim, clock_ns()), "tx", d);
    return sim.noise_buf.empty() || line_send(sim.line, sim.noise_buf.data(), sim.noise_buf.size());
}

void send_reply(Sim& sim, const ReplyPlan& plan)
{
    if (plan.busy_ms) wait_until_ns(clock_ns() + uint64_t{plan.busy_ms} * 1000000);
    if (!plan.answer) return;
    if (plan.programmed && sim.set.program_us) wait_until_ns(clock_ns() + uint64_t{sim.set.program_us} * 1000);
    std::string faults;
    auto note = [&faults](const char* name) { faults += (faults.empty() ? "" : ",") + std::string(name); };

    if (plan.faults[FAULT_GARBAGE]) {
        const std::vector<uint8_t> junk = board_garbage();
        if (!send_bytes(sim, junk.data(), junk.size())) return;
        note(fault_name(FAULT_GARBAGE));
    }
    if (plan.faults[FAULT_WRONG_CMD]) {
        FrameBuffer wrong;
        board_wrong_reply(sim.board, wrong);
        const size_t n = frame_seal(wrong);
        if (!send_bytes(sim, wrong.bytes.data(), n)) return;  // nobody takes what the board sends
        log_tx(sim.log, since_start_us(sim, clock_ns()), plan.kind, wrong, fault_name(FAULT_WRONG_CMD));
    }
    FrameBuffer& reply = sim.board.reply;
    const size_t n = frame_seal(reply);
    if (plan.faults[FAULT_BAD_CRC]) {
        reply[n - 1] ^= 0xA5;
        note(fault_name(FAULT_BAD_CRC));
    }
    if (plan.short_read) note("short-read");
    if (!send_bytes(sim, reply.bytes.data(), n)) return;
    log_tx(sim.log, since_start_us(sim, clock_ns()), plan.kind, reply, faults);
}

void begin_reboot(Sim& sim, BoardState target)
{
    sim.rebooting = true;
    sim.reboot_drop_logged = false;
    sim.reboot_target = target;
    sim.reboot_end_ns = clock_ns() + uint64_t{sim.set.reboot_ms} * 1000000;
    sim.receiver = FrameReceiver{};
}

// Ends the reboot if it is over at `now`; the board came up at the reboot's end.
void finish_reboot_if_due(Sim& sim, uint64_t now)
{
    if (!sim.rebooting || now < sim.reboot_end_ns) return;
    sim.rebooting = false;
    sim.board.state = sim.reboot_target;
    sim.receiver = FrameReceiver{};
    log_state(sim.log, since_start_us(sim, sim.reboot_end_ns), sim.board.state);
}

void drain_line(Sim& sim)
{
    uint8_t junk[512];
    while (line_read(sim.line, junk, sizeof junk) > 0) {
    }
}

// Feeds one chunk that was read at `t_read`. On a modelled line byte i of the
// chunk went on the line when the line was free, at the earliest when the read
// found it, and has arrived one byte time later; a request is taken when its
// last byte has arrived. On a device paced by the line itself, byte i of n is
// taken to have arrived (n - 1 - i) byte times before the read that found it.
void take_bytes(Sim& sim, const uint8_t* bytes, size_t count, uint64_t t_read)
{
    finish_reboot_if_due(sim, t_read);  // bytes read after the reboot's end are taken
    for (size_t i = 0; i < count; ++i) {
        if (sim.rebooting) {
            if (!sim.reboot_drop_logged) log_drop(sim.log, since_start_us(sim, t_read), "reboot");
            sim.reboot_drop_logged = true;
            return;
        }
        uint64_t on_line = t_read;
        if (sim.model_rx) {
            on_line = std::max(t_read, sim.rx_line_free_ns);
            sim.rx_line_free_ns = on_line + sim.line.byte_ns;
        } else {
            const uint64_t back = (count - 1 - i) * sim.line.byte_ns;
            on_line = t_read > back ? t_read - back : t_read;
        }
        const bool idle = sim.receiver.rx_state == 0;
        const FrameResult r = frame_receive_byte(sim.receiver, sim.request, bytes[i]);
        if (idle && r == FRAME_PENDING) sim.frame_start_ns = on_line;
        if (r == FRAME_COMPLETE) {
            if (sim.model_rx) wait_until_ns(sim.rx_line_free_ns);
            log_rx(sim.log, since_start_us(sim, sim.frame_start_ns), sim.request);
            const ReplyPlan plan = board_handle(sim.board, sim.request);
            send_reply(sim, plan);
            if (plan.next == NEXT_REBOOT_APP) begin_reboot(sim, BoardState::app);
            if (plan.next == NEXT_REBOOT_BOOT) begin_reboot(sim, BoardState::boot);
            finish_reboot_if_due(sim, clock_ns());
        } else if (r == FRAME_CRC_ERROR) {
            log_drop(sim.log, since_start_us(sim, t_read), "crc");
        } else if (r == FRAME_FRAMING_ERROR) {
            // The rest of an oversized frame would be read as frames of its own.
            log_drop(sim.log, since_start_us(sim, t_read), "length");
            drain_line(sim);
            return;
        }
    }
}

// Bytes read from the line: through its noise when it has any, then taken.
void take_received(Sim& sim, const uint8_t* bytes, size_t count, uint64_t t_read)
{
    if (!sim.noisy) {
        take_bytes(sim, bytes, count, t_read);
        return;
    }
    std::vector<uint8_t> got;
    const LineDamage d = line_model_pass(sim.noise_rx, bytes, count, got);
    if (d.any()) log_noise(sim.log, since_start_us(sim, t_read), "rx", d);
    take_bytes(sim, got.data(), got.size(), t_read);
}

int run(Sim& sim)
{
    bool watch_stdin = stdin_watched();
    for (;;) {
        finish_reboot_if_due(sim, clock_ns());
        pollfd fds[3] = {{sim.line.fd, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
        if (stop_requested) return 0;
        timespec wait{};
        timespec* timeout = nullptr;
        if (sim.rebooting) {
            const uint64_t now = clock_ns();
            const uint64_t left = sim.reboot_end_ns > now ? sim.reboot_end_ns - now : 0;
            wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            timeout = &wait;
        }
        if (ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR) {
            std::fprintf(stderr, "quillan-board: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (stop_requested) return 0;
        if (fds[2].revents) {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n == 0) return 0;
            if (n < 0 && errno != EINTR && errno != EAGAIN) watch_stdin = false;  // e.g. EIO in the background
        }
        if (fds[0].revents & POLLIN) {
            uint8_t buf[1024];
            const long n = line_read(sim.line, buf, sizeof buf);
            if (n > 0) take_received(sim, buf, static_cast<size_t>(n), clock_ns());
            if (n < 0) {
                std::fprintf(stderr, "quillan-board: the line %s is gone\n", sim.line.path.c_str());
                return 1;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            std::fprintf(stderr, "quillan-board: the line %s is gone\n", sim.line.path.c_str());
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Sim sim;
    sim.start_ns = clock_ns();
    const int parsed = parse_command_line(argc, argv, sim.set);
    if (parsed != 0) return parsed < 0 ? 0 : 1;

    board_init(sim.board, sim.set.board);
    if (!sim.set.flash_file.empty() && flash_load(sim.board.flash, sim.set.flash_file) == FLASH_LOAD_ERROR) {
        std::fprintf(stderr, "quillan-board: cannot load %s (unreadable, or larger than 1 MiB)\n",
                     sim.set.flash_file.c_str());
        return 1;
    }
    for (const auto& [addr, value] : sim.set.stuck) flash_stick(sim.board.flash, addr, value);
    if (!sim.set.log_file.empty() && !log_open(sim.log, sim.set.log_file)) {
        std::fprintf(stderr, "quillan-board: cannot write the log %s: %s\n", sim.set.log_file.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!install_signals()) return 1;
    // Sleeps end when asked, not up to 50 us later: the line's timing rests on them.
    prctl(PR_SET_TIMERSLACK, 1UL);

    const bool opened = sim.set.device.empty()
                            ? line_open_pty(sim.line)
                            : line_open_device(sim.line, sim.set.device, sim.set.baud ? sim.set.baud : 115200);
    if (!opened || (!sim.set.link.empty() && !line_make_link(sim.line, sim.set.link))) {
        line_close(sim.line);
        log_close(sim.log);
        return 1;
    }
    line_set_pace(sim.line, sim.set.baud);
    if (sim.set.baud) sim.line.packet_ns = uint64_t{sim.set.packet_ms} * 1000000;
    sim.model_rx = sim.set.device.empty() && sim.set.baud != 0;
    std::printf("%s\n", sim.line.path.c_str());
    std::fflush(stdout);
    if (!line_rates_quiet(sim.set.noise)) {
        const uint64_t seed = sim.set.seed_given ? sim.set.seed : clock_ns() ^ (uint64_t{static_cast<uint32_t>(getpid())} << 32);
        line_model_init(sim.noise_rx, sim.set.noise, seed, 0);
        line_model_init(sim.noise_tx, sim.set.noise, seed, 1);
        sim.noisy = true;
        log_line_settings(sim.log, since_start_us(sim, clock_ns()), sim.set.noise, seed);
    }
    log_state(sim.log, since_start_us(sim, clock_ns()), sim.board.state);

    int status = run(sim);
    line_close(sim.line);
    log_close(sim.log);
    if (!sim.set.flash_file.empty() && !flash_save(sim.board.flash, sim.set.flash_file)) {
        std::fprintf(stderr, "quillan-board: cannot write %s: %s\n", sim.set.flash_file.c_str(), std::strerror(errno));
        status = 1;
    }
    return status;
}
