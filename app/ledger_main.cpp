// quillan-ledger: reads the ledger that quillan --ledger keeps. Tables for
// people, NDJSON and CSV for scripts, the chains checked, the spool sent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/console_text.h"
#include "report/exit_status.h"
#include "report/json_object.h"
#include "quillan/ledger.h"

namespace {

constexpr const char* USAGE =
    "usage: quillan-ledger [--ledger PATH|URI] [--ledger-spool PATH] COMMAND\n"
    "  list [--board-id HEX] [--image-sha256 HEX] [--station NAME] [--since TIME] [--until TIME] [--failed]\n"
    "       [--ndjson]       the records, oldest first (TIME: 2026-12-18, 2026-12-18T09:30:00Z, UTC)\n"
    "  show UUID             one record, every field\n"
    "  verify                walks every station's chain; names the first record changed, removed or inserted\n"
    "  sync                  sends the records that wait in the spool to the PostgreSQL server\n"
    "  export --csv|--ndjson every record\n"
    "The ledger: --ledger, else QUILLAN_LEDGER (an SQLite file, or postgresql://...).\n";

// Written to stderr so that a script reading records from stdout never takes this text for data.
int usage()
{
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

// UTC milliseconds of "YYYY-MM-DD[THH:MM[:SS]][Z]".
std::optional<int64_t> parse_time(const char* text)
{
    // Zeroed first, so parts left out count as zero: "2026-12-18" means midnight. Each %n stores
    // how many characters were consumed and is not counted in sscanf's result.
    std::tm t{};
    int n = 0;
    const int got = std::sscanf(text, "%4d-%2d-%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &n);
    if (got != 3) return std::nullopt;
    const char* rest = text + n;
    // For "2026-12-18T09:30:00Z", rest starts at the T, moves 1 + 5 characters to the second
    // colon, then 1 + 2 to the Z.
    if (*rest == 'T' || *rest == ' ') {
        int m = 0;
        if (std::sscanf(rest + 1, "%2d:%2d%n", &t.tm_hour, &t.tm_min, &m) != 2) return std::nullopt;
        rest += 1 + m;
        if (*rest == ':') {
            if (std::sscanf(rest + 1, "%2d%n", &t.tm_sec, &m) != 1) return std::nullopt;
            rest += 1 + m;
        }
    }
    if (*rest == 'Z') ++rest;
    // Anything left over rejects the whole text, so a mistyped time is not quietly cut short.
    if (*rest != '\0') return std::nullopt;
    // std::tm counts years from 1900 and months from 0: 2026-12 is stored as 126 and 11.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
    return static_cast<int64_t>(timegm(&t)) * 1000;
}

// The division drops the milliseconds: 1500 gives 1970-01-01T00:00:01Z, 20 characters, the width
// of the table's first column.
std::string utc_text(int64_t ms)
{
    const std::time_t s = static_cast<std::time_t>(ms / 1000);
    std::tm t{};
    gmtime_r(&s, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    return text;
}

// A field without a value becomes null, which keeps it apart from an empty text; one marked as a
// number is written as an integer, the rest as strings.
std::string ndjson(const quillan::LedgerRecord& r)
{
    JsonObject o;
    for (const quillan::LedgerField& f : quillan::ledger_fields(r)) {
        if (!f.value) o.null(f.name);
        else if (f.number) o.integer(f.name, std::strtoll(f.value->c_str(), nullptr, 10));
        else o.text(f.name, *f.value);
    }
    return o.str();
}

// A cell as CSV quotes it; control bytes (a board's version text holds what
// the board sent) shown as printable() shows them, never raw.
std::string csv_cell(const std::string& text)
{
    const std::string s = printable(text);
    // Quotes are added when a comma, quote or line break would otherwise split the cell, and inner
    // quotes are doubled: 5" bolt becomes "5"" bolt".
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (const char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

void print_table(const std::vector<quillan::LedgerRecord>& records)
{
    // The widths here must match those of the rows below. They pad but never cut, so a longer
    // value pushes the rest of its row to the right; the image is shortened to 12 characters
    // beforehand.
    std::printf("%-20s  %-16s  %-16s  %-8s  %6s  %-24s  %-12s  %s\n", "started (UTC)", "station", "port", "operation",
                "status", "board id", "image", "uuid");
    for (const quillan::LedgerRecord& r : records)
        std::printf("%-20s  %-16s  %-16s  %-8s  %6d  %-24s  %-12s  %s\n", utc_text(r.started_ms).c_str(),
                    printable(r.station).c_str(), printable(r.port).c_str(), printable(r.operation).c_str(), r.status,
                    printable(r.board_id).c_str(), printable(r.image_sha256.substr(0, 12)).c_str(),
                    printable(r.uuid).c_str());
}

int fail(const quillan::Error& e)
{
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return EXIT_FAILED;
}

}  // namespace

// Takes the global options, then the command, then opens the ledger, and lets the command's branch
// read what remains of argv from i on. Each branch returns its own exit status.
int main(int argc, char** argv)
{
    // Read before the options, so that --ledger replaces it.
    const char* where = std::getenv("QUILLAN_LEDGER");
    quillan::LedgerOptions options;
    int i = 1;
    // Every global option takes a value, hence the step of two. The first argument not starting
    // with "--" ends the loop and is the command.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) return usage();
        if (std::strcmp(argv[i], "--ledger") == 0) where = argv[i + 1];
        else if (std::strcmp(argv[i], "--ledger-spool") == 0) options.spool = argv[i + 1];
        else return usage();
    }
    if (i >= argc) return usage();
    const std::string command = argv[i++];
    if (!where || !*where) {
        std::fprintf(stderr, "No ledger: give --ledger PATH|URI or set QUILLAN_LEDGER\n");
        return EXIT_USAGE;
    }
    // Opened before the command's name and arguments are checked, so a failure to open is reported
    // ahead of a mistake in those.
    auto ledger = quillan::Ledger::open(where, options);
    if (!ledger) return fail(ledger.error());

    // An export is a list with an empty filter: the filtering options are accepted for list alone.
    if (command == "list" || command == "export") {
        quillan::LedgerFilter filter;
        bool as_ndjson = false, as_csv = false;
        for (; i < argc; ++i) {
            const std::string a = argv[i];
            // An option whose value is missing matches none of the valued cases and ends in the
            // usage text.
            const bool valued = i + 1 < argc;
            if (a == "--ndjson") as_ndjson = true;
            else if (a == "--csv" && command == "export") as_csv = true;
            else if (a == "--failed" && command == "list") filter.failed_only = true;
            else if (a == "--board-id" && valued && command == "list") filter.board_id = argv[++i];
            else if (a == "--image-sha256" && valued && command == "list") filter.image_sha256 = argv[++i];
            else if (a == "--station" && valued && command == "list") filter.station = argv[++i];
            else if ((a == "--since" || a == "--until") && valued && command == "list") {
                // i has already moved on to the value, so the message below prints the rejected
                // time and not the option's name.
                const auto t = parse_time(argv[++i]);
                if (!t) {
                    std::fprintf(stderr, "Invalid time %s, expected 2026-12-18 or 2026-12-18T09:30:00Z\n", argv[i]);
                    return EXIT_USAGE;
                }
                (a == "--since" ? filter.since_ms : filter.until_ms) = *t;
            } else {
                return usage();
            }
        }
        // Equal flags mean neither format or both; an export needs exactly one. A list with no
        // format falls through to the table.
        if (command == "export" && as_csv == as_ndjson) return usage();
        const auto records = ledger->list(filter);
        if (!records) return fail(records.error());
        if (as_csv) {
            std::string head;
            // The names come from a default record, so the header is printed even when there are
            // no records. The columns line up as long as ledger_fields gives every record the same
            // fields in the same order.
            for (const quillan::LedgerField& f : quillan::ledger_fields({})) head += (head.empty() ? "" : ",") + std::string(f.name);
            std::printf("%s\n", head.c_str());
            for (const quillan::LedgerRecord& r : *records) {
                std::string line;
                // A flag, not a test for an empty line: if the first field has no value and the
                // second is 7, the line must be ",7", and the empty text would lose that comma.
                bool first = true;
                for (const quillan::LedgerField& f : quillan::ledger_fields(r)) {
                    if (!first) line += ',';
                    first = false;
                    if (f.value) line += csv_cell(*f.value);
                }
                std::printf("%s\n", line.c_str());
            }
        } else if (as_ndjson) {
            for (const quillan::LedgerRecord& r : *records) std::printf("%s\n", ndjson(r).c_str());
        } else {
            print_table(*records);
        }
        return EXIT_DONE;
    }
    if (command == "show") {
        if (i + 1 != argc) return usage();
        const auto found = ledger->find(argv[i]);
        if (!found) return fail(found.error());
        // Two levels of result: the outer one fails when the lookup itself fails, the inner one is
        // empty when no record has this UUID.
        if (!*found) {
            std::fprintf(stderr, "No record %s in %s\n", printable(argv[i]).c_str(), ledger->where().c_str());
            return EXIT_FAILED;
        }
        for (const quillan::LedgerField& f : quillan::ledger_fields(**found))
            std::printf("%-16s %s\n", f.name, f.value ? printable(*f.value).c_str() : "-");
        return EXIT_DONE;
    }
    if (command == "verify") {
        if (i != argc) return usage();
        const auto breaks = ledger->verify();
        if (!breaks) return fail(breaks.error());
        for (const quillan::ChainBreak& b : *breaks)
            std::printf("%s: record %lld%s%s %s\n", printable(b.station).c_str(), static_cast<long long>(b.seq),
                        b.uuid.empty() ? "" : " ", printable(b.uuid).c_str(), b.what.c_str());
        // Breaks are results and go to stdout, but the status still tells a script that the check
        // did not pass.
        if (!breaks->empty()) return EXIT_FAILED;
        std::printf("Every chain of %s is whole\n", ledger->where().c_str());
        return EXIT_DONE;
    }
    if (command == "sync") {
        if (i != argc) return usage();
        const auto sent = ledger->sync();
        if (!sent) return fail(sent.error());
        std::printf("%zu records sent from %s\n", *sent, ledger->spool_path().empty() ? "the spool" : ledger->spool_path().c_str());
        return EXIT_DONE;
    }
    // Reached by a command that matched no branch.
    return usage();
}
