/*
 * Turns the command line into RunOptions and refuses combinations that cannot run. parse_options
 * repeatedly calls scan_option, which keeps its place in an OptionScanner and moves plain
 * arguments behind the options in argv, then checks the collected options against each other.
 * find_events_option makes a silent pass of its own over a copy of argv, so it can be called
 * before the real parse without disturbing it. Numbers go through parse_number, which is lenient,
 * or parse_board_id, which refuses malformed text.
 */
#include "app/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <vector>
#include <string>

#include "quillan/port.h"
#include "quillan/ports.h"
#include "quillan/remote.h"

namespace {

// A lone "-" counts as a plain argument, not as an option without a letter.
bool is_nonoption(const char* arg) { return arg[0] != '-' || arg[1] == '\0'; }

// Moves the gathered non-options behind the options scanned since.
void exchange(OptionScanner& s, char** argv)
{
    // With first_nonopt 1, last_nonopt 2 and optind 4, "file -b 9600" becomes "-b 9600 file"; the
    // gathered range then moves from 1..2 to 3..4. The order within each group is kept.
    std::rotate(argv + s.first_nonopt, argv + s.last_nonopt, argv + s.optind);
    s.first_nonopt += s.optind - s.last_nonopt;
    s.last_nonopt = s.optind;
}

constexpr const char* USAGE[] = {
    "        Usage: quillan [-vghls] [-[rwRWM] filename.bin] [-p <port>] ",
    "        -p selected COM Port (default COM2)",
    "        -b baudrate (default 115200)",
    "        -w filename  write uC memory to file, must be used with -l parameter",
    "        -r filename  file to read from and program to uC memory ",
    "        -v verify during programming",
    "        -g 0x12345678   address offset for read/write ",
    "        -l length (uint32)  of memory to read from uC ",
    "        -W fname Write data to new created file fname on remote client",
    "        -R fname Read file fname from remote client",
    "        -M fname reMove file on remote client",
    "        -s act as remote client system",
    "        -n disable Bus timout for debugging purposes",
    "        -c Connect as Com Master and exchange Com bus roles afterwards",
    "        -h Show this help",
};

// Returns the value with which parse_options says stop, so a check can print the usage and leave
// in one statement.
int usage_and_stop()
{
    print_usage();
    return 1;
}

// Several ports update or read out their boards side by side; nothing else
// runs on more than one.
bool ports_acceptable(const RunOptions& o)
{
    // The limits below concern runs on several ports; none or one passes.
    if (o.ports.size() < 2) return true;
    if (!(o.update || o.read_memory) || o.serve || o.role_change || o.put_file || o.get_file || o.remove_file ||
        o.list_dir) {
        std::fprintf(stderr, "ERROR: Invalid usage, several ports only with -r or -w\n");
        return false;
    }
    if (o.ports.size() > MAX_PORTS) {
        std::fprintf(stderr, "ERROR: Invalid usage, at most %u ports at once\n", static_cast<unsigned>(MAX_PORTS));
        return false;
    }
    // Each name is looked for among those before it, by spelling alone. Different names for one
    // device pass here and are caught in run_ports once they are resolved.
    for (size_t i = 0; i < o.ports.size(); ++i) {
        if (std::find(o.ports.begin(), o.ports.begin() + static_cast<std::ptrdiff_t>(i), o.ports[i]) !=
            o.ports.begin() + static_cast<std::ptrdiff_t>(i)) {
            std::fprintf(stderr, "ERROR: Invalid usage, port %s given twice\n", o.ports[i].c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

bool rate_offered(uint32_t rate)
{
    const auto rates = quillan::standard_rates();
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

// Returns the next option letter, OPTION_LONG for a long option, '?' for an error or -1 at the
// end. A call either goes on within a group such as -vn, where next_char points at the next
// letter, or starts on a new argument. After -1, optind is the index of the first plain argument,
// or argc if there is none.
int scan_option(OptionScanner& s, int argc, char** argv, const char* optstring, const char* const* long_options)
{
    // With this variable set, scanning stops at the first plain argument and argv is not
    // reordered.
    const bool require_order = std::getenv("POSIXLY_CORRECT") != nullptr;
    s.optarg = nullptr;
    if (s.next_char == nullptr || *s.next_char == '\0') {
        // Keeps the gathered range from reaching past optind, in case the caller has moved optind
        // back.
        if (s.last_nonopt > s.optind) s.last_nonopt = s.optind;
        if (s.first_nonopt > s.optind) s.first_nonopt = s.optind;
        if (!require_order) {
            // Gathered arguments with options scanned after them are moved behind those options;
            // with none gathered, the range just restarts here. The loop then takes in the plain
            // arguments that follow.
            if (s.first_nonopt != s.last_nonopt && s.last_nonopt != s.optind)
                exchange(s, argv);
            else if (s.last_nonopt != s.optind)
                s.first_nonopt = s.optind;
            while (s.optind < argc && is_nonoption(argv[s.optind])) ++s.optind;
            s.last_nonopt = s.optind;
        }
        // Everything after "--" is a plain argument, even if it starts with a dash. For "a -- b"
        // the exchange gives "-- a b", the range is stretched to argc, and the end check below
        // sets optind back to a.
        if (s.optind != argc && std::strcmp(argv[s.optind], "--") == 0) {
            ++s.optind;
            if (s.first_nonopt != s.last_nonopt && s.last_nonopt != s.optind)
                exchange(s, argv);
            else if (s.first_nonopt == s.last_nonopt)
                s.first_nonopt = s.optind;
            s.last_nonopt = argc;
            s.optind = argc;
        }
        if (s.optind == argc) {
            if (s.first_nonopt != s.last_nonopt) s.optind = s.first_nonopt;
            return -1;
        }
        if (is_nonoption(argv[s.optind])) return -1;  // only in require-order mode
        const char* arg = argv[s.optind];
        // The list ends with a null pointer, and names must match in full; abbreviations are not
        // accepted. An unknown long option leaves the loop and is read as short letters, starting
        // with its second dash.
        for (const char* const* l = long_options; l && *l && arg[1] == '-'; ++l) {
            const size_t n = std::strlen(*l);
            // A trailing '=' in the list marks an option with a value and is not part of the name
            // the user types.
            const bool takes_value = (*l)[n - 1] == '=';
            const char* rest = arg + 2;
            if (!takes_value) {
                if (std::strcmp(rest, *l) != 0) continue;
                // Without a value, optarg points at the name itself; parse_options relies on this
                // to tell these options apart.
                s.optarg = s.long_name = *l;
                ++s.optind;
                return OPTION_LONG;
            }
            // For "--events=run.json" and the entry "events=", n is 7: six characters match,
            // rest[6] is '=' and the value starts at rest + 7. "--ledger-spool" does not match
            // "ledger=", because rest[6] is a dash.
            if (std::strncmp(rest, *l, n - 1) != 0 || (rest[n - 1] != '\0' && rest[n - 1] != '=')) continue;
            s.long_name = *l;
            ++s.optind;
            if (rest[n - 1] == '=') {
                s.optarg = rest + n;
            } else if (s.optind < argc) {
                // The next argument is taken whatever it looks like, so "--events -" works.
                s.optarg = argv[s.optind++];
            } else {
                if (!s.quiet)
                    std::fprintf(stderr, "%s: option '--%.*s' requires an argument\n", argv[0], static_cast<int>(n - 1), *l);
                return '?';
            }
            return OPTION_LONG;
        }
        s.next_char = arg + 1;
    }

    const char c = *s.next_char++;
    // The colon only marks letters with a value in optstring, so it must not be found there as an
    // option.
    const char* spec = c == ':' ? nullptr : std::strchr(optstring, c);
    // The last letter of a group finishes the argument, so optind moves on now; the value handling
    // below counts on that.
    if (*s.next_char == '\0') ++s.optind;
    if (spec == nullptr) {
        if (!s.quiet) std::fprintf(stderr, "%s: invalid option -- %c\n", argv[0], c);
        s.optopt = c;
        return '?';
    }
    if (spec[1] == ':') {
        // In "-b9600" the rest of the argument is the value and optind still has to pass it. In
        // "-b 9600" optind has already moved and points at the value.
        if (*s.next_char != '\0') {
            s.optarg = s.next_char;
            ++s.optind;
        } else if (s.optind == argc) {
            if (!s.quiet) std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
            s.optopt = c;
            s.next_char = nullptr;
            return '?';
        } else {
            s.optarg = argv[s.optind++];
        }
        // Forces a new argument on the next call; otherwise the value's characters would be
        // scanned as options.
        s.next_char = nullptr;
    }
    return c;
}

// Reads decimal, 0x hex or 0 octal after optional blanks and a sign, and stops at the first
// character that is no digit of the base. "12ab" in decimal gives 12, "010" gives 8, and text
// without digits gives 0; no error is reported.
uint32_t parse_number(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    unsigned base = 10;
    // The prefix counts only with a hex digit behind it; a bare "0x" is read as octal and gives 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (;; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') digit = static_cast<unsigned>(*p - '0');
        else if (*p >= 'a' && *p <= 'z') digit = static_cast<unsigned>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'Z') digit = static_cast<unsigned>(*p - 'A' + 10);
        else break;
        if (digit >= base) break;
        value = value * base + digit;
        // Clamping after each digit keeps the 64-bit value from wrapping: the largest next step is
        // 0xFFFFFFFF * 16 + 15.
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    // Too large a number gives the maximum even with a minus sign; in range, "-1" wraps to the
    // same 0xFFFFFFFF.
    if (overflow) return 0xFFFFFFFFu;
    const uint32_t v = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

void print_usage()
{
    for (const char* line : USAGE) std::printf("%s\n", line);
}

void print_help()
{
    print_usage();
    // The port limit is filled in from MAX_PORTS, but the 12 and 128 of --board-id are plain text
    // and must be kept in step with their constants by hand.
    std::printf("        --list-ports  list the serial ports: path, driver, USB VID:PID, serial number, maker, product\n"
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
                "        -p again, or a comma list, with -r or -w: up to %u boards at once\n",
                static_cast<unsigned>(MAX_PORTS));
}

// Writes to the options only after both parts have passed, so a refused text leaves them as they
// were. "0x1000:16" gives address 4096 and length 16.
bool parse_board_id(const char* text, RunOptions& o)
{
    const std::string arg = text;
    const size_t colon = arg.find(':');
    const std::string address = arg.substr(0, colon);
    char* end = nullptr;
    const unsigned long long a = std::strtoull(address.c_str(), &end, 0);
    // Empty text needs its own test, since strtoull then stops at the terminator just as it does
    // after a good number. An overflowing number comes back as the largest value and fails the
    // range test.
    if (address.empty() || *end != '\0' || a > UINT32_MAX) return false;
    unsigned long long n = BOARD_ID_LENGTH;
    if (colon != std::string::npos) {
        const std::string length = arg.substr(colon + 1);
        n = std::strtoull(length.c_str(), &end, 0);
        // Zero is refused because parse_options takes a length above zero as the sign that
        // --board-id was given.
        if (length.empty() || *end != '\0' || n < 1 || n > BOARD_ID_MAX) return false;
    }
    o.board_id_address = static_cast<uint32_t>(a);
    o.board_id_length = static_cast<uint32_t>(n);
    return true;
}

const char* ledger_location(const RunOptions& options)
{
    // The option wins over the environment, and an empty variable counts as unset.
    if (options.ledger) return options.ledger;
    const char* env = std::getenv("QUILLAN_LEDGER");
    return env && *env ? env : nullptr;
}

const char* find_events_option(int argc, char** argv)
{
    // Scanning reorders argv, so it works on a copy of the pointers. The strings are still the
    // caller's, which keeps the returned pointer valid.
    std::vector<char*> args(argv, argv + argc);
    OptionScanner s;
    s.quiet = true;
    const char* events = nullptr;
    // Errors are passed over without a message, as parse_options reports them later; if the option
    // is repeated, the last one counts.
    for (int c; (c = scan_option(s, argc, args.data(), OPTION_STRING, LONG_OPTIONS)) != -1;)
        if (c == OPTION_LONG && std::strcmp(s.long_name, "events=") == 0) events = s.optarg;
    return events;
}

// Returns 0 when the run may go on and 1 when it must stop, be it after an error or because help
// or version was shown; info_shown marks the latter.
int parse_options(int argc, char** argv, RunOptions& o)
{
    OptionScanner s;
    for (int c; (c = scan_option(s, argc, argv, OPTION_STRING, LONG_OPTIONS)) != -1;) {
        switch (c) {
        case OPTION_LONG:
            if (std::strcmp(s.long_name, "events=") == 0) {
                o.events = s.optarg;
                break;
            }
            if (std::strcmp(s.long_name, "ledger=") == 0) {
                o.ledger = s.optarg;
                break;
            }
            if (std::strcmp(s.long_name, "ledger-spool=") == 0) {
                o.ledger_spool = s.optarg;
                break;
            }
            if (std::strcmp(s.long_name, "board-id=") == 0) {
                if (!parse_board_id(s.optarg, o)) {
                    std::fprintf(stderr, "Invalid --board-id %s, expected ADDR[:LEN] with LEN from 1 to %u\n", s.optarg,
                                 static_cast<unsigned>(BOARD_ID_MAX));
                    return 1;
                }
                break;
            }
            // From here on optarg is the option's own name, as the options with values were
            // handled above. Whatever is neither list-ports nor help prints the version, so a new
            // option without a value needs its branch before that.
            if (std::strcmp(s.optarg, "list-ports") == 0) {
                o.list_ports = true;
                break;
            }
            if (std::strcmp(s.optarg, "help") == 0) print_help();
            else std::printf("quillan %s\n", QUILLAN_VERSION);
            o.info_shown = true;
            return 1;
        case 'p': {
            // Several ports: -p given again, or a comma list.
            const std::string arg = s.optarg;
            for (size_t from = 0;;) {
                // "COM3,COM4" is split at index 4 and the search resumes at 5. A trailing comma
                // leaves an empty last name, which is refused.
                const size_t comma = arg.find(',', from);
                std::string name = arg.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                if (name.empty() && arg.find(',') != std::string::npos) {
                    std::fprintf(stderr, "ERROR: Invalid usage, empty port name in -p %s\n", s.optarg);
                    return usage_and_stop();
                }
                // The parsed selector is thrown away; this only catches bad syntax early, and the
                // device is looked up when the run starts.
                if (quillan::PortSelector sel; quillan::is_port_selector(name) && !quillan::parse_port_selector(name, sel)) {
                    std::fprintf(stderr, "Invalid port selector %s, expected usb:VID:PID, usb:VID:PID:SERIAL or "
                                         "usb-serial:SERIAL\n", name.c_str());
                    return 1;
                }
                if (quillan::is_remote_port(name)) {
                    if (const auto form = quillan::check_remote_port(name); !form) {
                        std::fprintf(stderr, "%s\n", form.error().message.c_str());
                        return 1;
                    }
                }
                o.ports.push_back(std::move(name));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            // With a list or a repeated -p this is not one usable name; run_job puts each port's
            // own path in its place.
            o.port_name = s.optarg;  // with one port, that port
            break;
        }
        case 'b':
            o.baud = parse_number(s.optarg);
            if (!rate_offered(o.baud)) {
                std::fprintf(stderr, "Invalid baud rate, valid options are:\n");
                for (uint32_t rate : quillan::standard_rates()) std::fprintf(stderr, " %d\n", static_cast<int>(rate));
                return 1;
            }
            break;
        case 'w':
        case 'r':
            // Each letter looks for the other's flag, so the clash is found in either order.
            if ((c == 'w' && o.update) || (c == 'r' && o.read_memory)) {
                std::fprintf(stderr, "ERROR: Invalid options, can't read & write at the same time\n");
                return 1;
            }
            (c == 'w' ? o.read_memory : o.update) = true;
            o.file_name = s.optarg;
            break;
        case 'v': o.verify = true; break;
        case 'g': o.start_address = parse_number(s.optarg); break;
        case 'l':
            // Kept apart from the value, so that "-l 0" still counts as a given length.
            o.length_given = true;
            o.length = parse_number(s.optarg);
            std::printf("Length of memory to read from uC: %lu dec, %08lx hex \n", static_cast<unsigned long>(o.length),
                        static_cast<unsigned long>(o.length));
            std::printf("Start address to read from uC: %08lx hex \n", static_cast<unsigned long>(o.start_address));
            break;
        case 'W': o.put_file = true; o.file_name = s.optarg; break;
        case 'R': o.get_file = true; o.file_name = s.optarg; break;
        case 'M': o.remove_file = true; o.file_name = s.optarg; break;
        case 'D': o.list_dir = true; o.file_name = s.optarg; break;
        case 's': o.serve = true; break;
        case 'n': o.no_bus_timeout = true; break;
        case 'c': o.role_change = true; break;
        case 'h':
        default:  // '?': the scanner has printed its diagnostic
            return usage_and_stop();
        }
    }
    // The scanner has left plain arguments from optind on; none is accepted, and the first is
    // named.
    if (s.optind < argc) {
        std::printf("Invalid option ====> %s <====\r\n\n", argv[s.optind]);
        return usage_and_stop();
    }
    // These checks wait until the whole line is read, because the options may come in any order.
    if (o.verify && !o.update && !o.put_file && !o.get_file) {
        std::fprintf(stderr, "ERROR: Invalid usage, -v is only valid when writing\n");
        return usage_and_stop();
    }
    if (o.board_id_length > 0 && !o.update && !o.read_memory) {
        std::fprintf(stderr, "ERROR: Invalid usage, --board-id is only valid with -r or -w\n");
        return usage_and_stop();
    }
    if (o.read_memory && !o.length_given) {
        std::fprintf(stderr, "ERROR: Invalid usage, please specify a length\n");
        return usage_and_stop();
    }
    return ports_acceptable(o) ? 0 : usage_and_stop();
}
