// The command line's text of each event, byte for byte, and of each step of
// the library's catalogue; what the peer sent shown printable.
#include "app/console_text.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <variant>

#include "app/console_out.h"
#include "quillan/catalogue.h"

namespace {

using namespace quillan;
using namespace quillan::event;

// A note's row: name serves only the compile-time check below, live is what live_state() returns
// and may be null, and console is the printed text.
struct NoteWords {
    const char* name;
    const char* live;
    const char* console;
};
// The macro turns each row of the word list into an initializer, and #name makes the row's
// identifier a string that can be compared with the catalogue.
constexpr NoteWords note_words[] = {
#define CONSOLE_NOTE(name, live, console) {#name, live, console},
#include "app/console_words.def"
};
struct StepWords {
    const char* name;
    const char* console;
};
constexpr StepWords failure_words[] = {
#define CONSOLE_FAILURE(name, console) {#name, console},
#include "app/console_words.def"
};
constexpr StepWords served_words[] = {
#define CONSOLE_SERVED(name, console) {#name, console},
#include "app/console_words.def"
};

// Compares two C strings at compile time, where strcmp cannot be relied on. "ok" and "okay" stop
// at the null against 'a' and so differ; equal strings stop with both at their null.
constexpr bool same_name(const char* a, const char* b)
{
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
// The words follow the library's catalogue row for row.
template <class Words, class Entries>
constexpr bool row_for_row(const Words& words, const Entries& entries)
{
    // The sizes are compared first, so that the loop cannot index past the shorter table.
    if (std::size(words) != std::size(entries)) return false;
    for (size_t i = 0; i < std::size(words); ++i)
        if (!same_name(words[i].name, entries[i].name)) return false;
    return true;
}
// The lookups at the end of this file use the enum value as an index. A row out of place would
// print another step's words without any error at run time, so the build stops here instead.
static_assert(row_for_row(note_words, note_catalogue), "app/console_words.def: a note out of the catalogue's order");
static_assert(row_for_row(failure_words, failure_catalogue), "app/console_words.def: a failure out of the catalogue's order");
static_assert(row_for_row(served_words, served_catalogue), "app/console_words.def: a served row out of the catalogue's order");

// The served file messages take the name for their one %s.
void append_served(std::string& out, const char* format, const std::string& name)
{
    // The format must hold a %s, as the result is used unchecked. It is split there and joined by
    // hand: with "open %s now" the first 5 characters go out, then the name, then the tail from
    // two characters further on.
    const char* at = std::strstr(format, "%s");
    out.append(format, static_cast<size_t>(at - format));
    out += printable(name.c_str());  // as %s takes it
    out += at + 2;
}

// Texts the peer sent, as %s takes them, with its control characters shown.
std::string peer(const std::string& text) { return printable(text.c_str()); }

// A listing's part: names, each ended by the line feed that is the listing's
// own; the names' bytes shown printable.
std::string listed_names(std::string_view part)
{
    std::string shown;
    // The bound is <= so that a part ending in a line feed closes with an empty piece. "a\nb\n"
    // has size 4: the pieces start at 0, 2 and 4, and the next start, 5, ends the loop.
    for (size_t from = 0; from <= part.size();) {
        // Without a further line feed find() gives npos, the largest value, and min() turns it
        // into the end of the part.
        const size_t end = std::min(part.find('\n', from), part.size());
        shown += printable(part.substr(from, end - from));
        if (end < part.size()) shown += '\n';
        from = end + 1;
    }
    return shown;
}

// One overload for each kind of event, all appending to the caller's string. The operators can be
// const because only the string behind the reference changes.
struct Printer {
    std::string& out;

    void operator()(const ReplyTimeout& e) const
    {
        // The casts match each argument to its format letter, which a variable argument list does
        // not do by itself; the same holds for the casts in the other overloads.
        appendf(out, "Response Timeout, Rxcount= %u, Txcount= %u, Cmd = %02x\n\r", static_cast<unsigned>(e.rx_count),
                    static_cast<unsigned>(e.tx_count), static_cast<unsigned>(e.command));
    }
    void operator()(const ForeignReply& e) const
    {
        appendf(out, "Err: Rxcnt= %u, Txcnt= %u, Cmd= %02x, d0= %02x, d1= %02x, d2= %02x\n\r",
                    static_cast<unsigned>(e.rx_count), static_cast<unsigned>(e.tx_count),
                    static_cast<unsigned>(e.command), static_cast<unsigned>(e.data[0]),
                    static_cast<unsigned>(e.data[1]), static_cast<unsigned>(e.data[2]));
    }
    void operator()(const VersionSeen& e) const
    {
        // The bootloader gives one line. The application gives two, the second put together from
        // two calls, so two spaces stand between "SW-version:" and the text.
        if (e.state == BoardState::bootloader) {
            appendf(out, "Bootloader version: %s\n\r", peer(e.text).c_str());
            return;
        }
        appendf(out, "Device in application \n\r");
        appendf(out, "SW-version: ");
        appendf(out, " %s \n\r", peer(e.text).c_str());
    }
    void operator()(const SectorErased& e) const
    {
        appendf(out, e.ok ? "sector at %08x erased\n\r" : "unable to erase sector at %08x\n\r",
                    static_cast<unsigned>(e.address));
    }
    void operator()(const BlockWritten& e) const
    {
        // %08.f prints a double without decimals, padded with zeros to eight places: 1024 gives
        // 00001024. The lone carriage return lets the next count overwrite this one.
        appendf(out, "Bytes sent: %08.f\r", static_cast<double>(e.bytes_done));
    }
    void operator()(const Verify& e) const
    {
        // The first two texts end in a carriage return only and are overwritten by what follows;
        // the failure starts with a line feed, so it leaves the progress line standing and gets
        // its own.
        switch (e.phase) {
        case VerifyPhase::started: appendf(out, "Verifying..\r"); break;
        case VerifyPhase::ok: appendf(out, "Verify OK\r"); break;
        case VerifyPhase::failed: appendf(out, "\nerror during verify occurred !\n"); break;
        }
    }
    void operator()(const ReadoutStarted& e) const { appendf(out, "\nRead uC memory to file %s \n\r", e.path.c_str()); }
    void operator()(const BlockCount& e) const
    {
        appendf(out, "Number of blocks to read: %u\n\r", static_cast<unsigned>(e.blocks));
    }
    void operator()(const BlockReading& e) const
    {
        // No line end here: the byte count from BlockRead continues on this line, and its carriage
        // return then goes back to the start.
        appendf(out, "reading from address: 0x%08x  ", static_cast<unsigned>(e.address));
    }
    void operator()(const BlockRead& e) const
    {
        appendf(out, "bytes read: %06.f \r", static_cast<double>(e.bytes_done));
    }
    void operator()(const LocalFileOpening& e) const
    {
        appendf(out, "opening local file <%s> for %s...\n\r", e.name.c_str(),
                    e.access == FileAccess::read ? "reading" : "writing");
    }
    void operator()(const FileProgress& e) const
    {
        const double n = static_cast<double>(e.bytes_done);
        // The padding depends on the direction: 1024 bytes show as 00001024 for put and as 001024
        // for get.
        switch (e.transfer) {
        case Transfer::put: appendf(out, "Bytes sent: %08.f\r", n); break;
        case Transfer::get: appendf(out, "bytes read: %06.f \r", n); break;
        case Transfer::served_in: appendf(out, "Bytes received : %08.f\r", n); break;
        case Transfer::served_out: appendf(out, "Bytes sent to Master: %08.f\r", n); break;
        }
    }
    void operator()(const RemoteFileFound& e) const
    {
        appendf(out, "\nFile exists on remote system with %lu bytes length\n", static_cast<unsigned long>(e.size));
    }
    void operator()(const DirectoryListed& e) const
    {
        appendf(out, "Directory of remote system:\r\n");
        appendf(out, "Path: %s\r\n", e.path.c_str());
        for (const std::string& part : e.entries) {
            // The part is made printable before it is formatted. A null byte in it has become \x00
            // by then, so %.*s does not stop early.
            const std::string shown = listed_names(part);
            appendf(out, "%.*s ", static_cast<int>(shown.size()), shown.data());
        }
        appendf(out, "\r\ndone\r\n");
    }
    void operator()(const Notice& e) const { out += console_words(e.note); }
    void operator()(const SizeMismatch& e) const
    {
        appendf(out, "\nreceived %lu of %lu bytes, ERROR\n", static_cast<unsigned long>(e.received),
                    static_cast<unsigned long>(e.announced));
    }
    void operator()(const LocalCreateFailed& e) const
    {
        appendf(out, "\nCould not open local file <%s> for write, ERROR\n", e.name.c_str());
    }
    void operator()(const ShortReply& e) const
    {
        appendf(out, "\nshort memory read reply: %u of %u bytes !", static_cast<unsigned>(e.length),
                    static_cast<unsigned>(e.expected));
    }
    void operator()(const FileCheck& e) const
    {
        // A passed check shows the remote figures only; a failed one shows both sides, so that the
        // reader can tell a wrong length from wrong contents.
        if (e.ok) {
            appendf(out, "\nfile check OK: %lu bytes, CRC-32 %08lx\n", static_cast<unsigned long>(e.remote_size),
                        static_cast<unsigned long>(e.remote_crc));
            return;
        }
        appendf(out, "\nfile check failed: remote %lu bytes, CRC-32 %08lx; local %lu bytes, CRC-32 %08lx, ERROR\n",
                    static_cast<unsigned long>(e.remote_size), static_cast<unsigned long>(e.remote_crc),
                    static_cast<unsigned long>(e.local_size), static_cast<unsigned long>(e.local_crc));
    }
    void operator()(const FileCheckRefused& e) const
    {
        appendf(out, "\nremote system could not check file <%s>, ERROR\n", e.name.c_str());
    }
    void operator()(const ServedChecksum& e) const
    {
        appendf(out, "\n\rlocal file <%s>: %lu bytes, CRC-32 %08lx\n\r", peer(e.name).c_str(), static_cast<unsigned long>(e.size),
                    static_cast<unsigned long>(e.crc));
    }
    void operator()(const ServedFile& e) const { append_served(out, console_words(e.what), e.name); }
    void operator()(const RemoteVersion& e) const { appendf(out, "\n Remote SW: %s\n", peer(e.text).c_str()); }
    void operator()(const RemoteMac& e) const { appendf(out, "Remote MAC : %s\n", peer(e.text).c_str()); }
    void operator()(const PortLost& e) const
    {
        // A progress line may stand unfinished before this one.
        appendf(out, "\nLost the serial port %s: %s\n\r", e.port.c_str(), e.reason.c_str());
    }
    void operator()(const ServeEnded& e) const
    {
        // The counters' line stays open here, and the next call ends it with its leading line
        // break.
        appendf(out, "\r\nCRC errors: %lu Timeout errors: %lu Framing errors: %lu",
                    static_cast<unsigned long>(e.crc_errors), static_cast<unsigned long>(e.timeout_errors),
                    static_cast<unsigned long>(e.framing_errors));
        appendf(out, "\r\nclosing...\n\r");
    }
};

}  // namespace

// Walks the text once: plain ASCII is copied, a well-formed UTF-8 character from U+00A0 up is
// copied whole, and anything else is escaped byte by byte. Tabs and line feeds are escaped too, so
// callers that want line breaks have to add them outside, as listed_names() does.
std::string printable(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Writes n bytes as \xHH from their high and low half: 0x1b becomes \x1b. The cast to an
    // unsigned byte keeps the shift from giving a negative index.
    const auto escape = [&](size_t from, size_t n) {
        for (size_t i = from; i < from + n; ++i) {
            const auto b = static_cast<uint8_t>(text[i]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    };
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character passes; a control
        // character of either set (C0, DEL, C1) and a broken sequence do not.
        const size_t n = b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
        // The lead byte's own bits, fewer the longer the sequence. For c3 a9 this starts with 3,
        // and the loop makes it 3 * 64 + 0x29 = 0xe9.
        uint32_t code = n == 4 ? b & 0x07u : n == 3 ? b & 0x0Fu : b & 0x1Fu;
        // A length of 0 means that the byte cannot start a sequence. The length is checked against
        // the text here, before the loop reads the following bytes.
        bool whole = n > 0 && i + n <= text.size();
        for (size_t k = 1; whole && k < n; ++k) {
            const auto c = static_cast<uint8_t>(text[i + k]);
            whole = (c & 0xC0) == 0x80;
            code = code << 6 | (c & 0x3Fu);
        }
        // Refuses a character spelled with more bytes than it needs: e0 80 af would decode to
        // 0x2f, a plain slash. Two-byte forms need no test, since their lead bytes start at c2.
        const bool overlong = (n == 3 && code < 0x800) || (n == 4 && code < 0x10000);
        // Beyond the last Unicode code point, or a surrogate half, which UTF-8 may not carry.
        const bool outside = code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
        if (whole && !overlong && !outside && code >= 0xA0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        // A complete but refused sequence is escaped as a whole: c2 85 gives \xc2\x85. From a
        // broken one only the first byte is, and the scan resumes right after it, so c3 followed
        // by A gives \xc3A and the letter survives.
        const size_t bad = whole ? n : 1;
        escape(i, bad);
        i += bad;
    }
    return out;
}

// The value is used as an index without a range check, so it has to be one of the enum's own; the
// three lookups below rely on the same.
const char* console_words(quillan::event::Note note) { return note_words[static_cast<size_t>(note)].console; }
const char* live_state(quillan::event::Note note) { return note_words[static_cast<size_t>(note)].live; }
const char* console_words(quillan::Failure step) { return failure_words[static_cast<size_t>(step)].console; }
const char* console_words(quillan::event::Served what) { return served_words[static_cast<size_t>(what)].console; }

std::string console_text(const quillan::Event& event)
{
    std::string text;
    // std::visit compiles only if Printer accepts every alternative of the event, so a new event
    // type needs its text here before the program builds.
    std::visit(Printer{text}, event);
    return text;
}
