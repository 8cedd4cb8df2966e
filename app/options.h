// The command line: RunOptions, parse_options, print_usage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RunOptions {
    const char* port_name = "COM2";  // the port of a one-port run
    std::vector<std::string> ports;  // every port given with -p, in order
    uint32_t baud = 115200;
    const char* file_name = "testrom.bin";
    uint32_t start_address = 0x08010200;
    uint32_t length = 0;
    bool length_given = false;
    bool read_memory = false;  // -w
    bool update = false;  // -r
    bool verify = false;
    bool serve = false;
    bool no_bus_timeout = false;
    bool role_change = false;
    bool put_file = false;
    bool get_file = false;
    bool remove_file = false;
    bool list_dir = false;
    bool list_ports = false;  // --list-ports: list the serial ports and end
    const char* events = nullptr;  // --events FILE, "-" for standard output
    const char* ledger = nullptr;  // --ledger PATH|URI
    const char* ledger_spool = nullptr;  // --ledger-spool PATH
    uint32_t board_id_address = 0;  // --board-id ADDR[:LEN]
    uint32_t board_id_length = 0;   // 0: no --board-id
    bool info_shown = false;  // --help or --version printed: the run ends with status 0
};

// --board-id's length when it gives none, and its most.
constexpr uint32_t BOARD_ID_LENGTH = 12;
constexpr uint32_t BOARD_ID_MAX = 128;

// Ports updated or read out side by side in one run, at most.
constexpr size_t MAX_PORTS = 64;

constexpr const char* OPTION_STRING = "cnhvsb:r:w:g:l:p:R:W:D:M:";
// The long options, each a whole argument ("--help"); any other "--name"
// goes to the letters' scanner. A name ending in '=' takes a value:
// "--events FILE" or "--events=FILE".
constexpr const char* LONG_OPTIONS[] = {"help", "version", "list-ports", "events=", "ledger=", "ledger-spool=", "board-id=",
                                        nullptr};
// scan_option's code for a long option: its table entry in long_name, and in
// optarg its value, or the entry again when it takes none.
constexpr int OPTION_LONG = 256;

// Fills `options` from the command line. 0: the run may go on; 1: it must
// end (help, or an error reported).
int parse_options(int argc, char** argv, RunOptions& options);
// The value of the last --events on the command line, or null; reads the
// options as parse_options does, silently and without changing argv.
const char* find_events_option(int argc, char** argv);
void print_usage();
// --board-id's ADDR[:LEN] into the options; false when it is not one.
bool parse_board_id(const char* text, RunOptions& options);
// The ledger the run asks for: --ledger, else QUILLAN_LEDGER; null: none.
const char* ledger_location(const RunOptions& options);
// --help: the usage, then the long options and the port selectors.
void print_help();

// Whether -b takes this rate.
bool rate_offered(uint32_t rate);

// Unsigned 32-bit conversion with automatic base, as the number options take it.
uint32_t parse_number(const char* text);

// The option scanner: getopt's contract with GNU-style permutation and the
// program's own diagnostics.
struct OptionScanner {
    int optind = 1;          // after the end: first non-option argument (or argc)
    const char* optarg = nullptr;
    int optopt = 0;
    const char* long_name = nullptr;
    bool quiet = false;      // no diagnostics
    // scanner's own
    const char* next_char = nullptr;  // rest of a cluster of letters
    int first_nonopt = 1;    // gathered non-options lie in [first_nonopt, last_nonopt)
    int last_nonopt = 1;
};
// Returns the next option letter, OPTION_LONG for one of long_options, '?'
// on an error (diagnostic printed on stderr), or -1 at the end of the
// options. argv is permuted in place.
int scan_option(OptionScanner& s, int argc, char** argv, const char* optstring,
                const char* const* long_options = nullptr);
