// The event stream's lines: strings that stay JSON whatever bytes they hold,
// every library event giving lines the schema takes, and lines from several
// threads never mixed.
#include "report/event_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quillan/catalogue.h"
#include "tests/fixtures/process.h"

#ifndef QUILLAN_SOURCE_DIR
#error "the schema and its checker are needed for these tests"
#endif

namespace {

using namespace quillan::event;
using quillan::PortInfo;

std::string json_string(std::string_view bytes)
{
    // The string starts empty, so the result is one complete JSON string with its own quotes,
    // which the expected values below include.
    std::string out;
    append_json_string(out, bytes);
    return out;
}

TEST(JsonString, EscapesWhatJsonForbidsAndReplacesWhatIsNotUtf8)
{
    // Valid UTF-8 passes through as raw bytes, while a bad byte becomes the six characters of an
    // escape. Replacement is byte by byte: "\xe2\x82z" gives two replacements and then the z
    // itself, so a broken sequence never swallows the ASCII after it. The case with a zero byte
    // gives its length, since a plain literal would end at the zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain text 1.0", R"("plain text 1.0")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff", R"("\ufffd")"},
        {"a\x80z", R"("a\ufffdz")"},                          // a lone continuation byte
        {"\xc3", R"("\ufffd")"},                              // cut short at the end
        {"\xe2\x82z", R"("\ufffd\ufffdz")"},                  // cut short before ASCII
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                    // overlong '/'
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},          // overlong, three bytes
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},          // a surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},         // U+10FFFF itself
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(json_string(in), out) << in;
}

TEST(JsonObject, NumbersStayNumbers)
{
    // 18446744073709551615 is 2^64 - 1, which would lose digits if it passed through a double.
    // JSON has no infinity, so it comes out as 0.000000, and 1e300 takes the exponent form with 17
    // digits instead of three hundred places.
    const std::string text = JsonObject()
                                 .count("n", 18446744073709551615u)
                                 .integer("s", -3)
                                 .number("t", 1.5)
                                 .number("inf", 1.0 / 0.0)
                                 .number("big", 1e300)
                                 .flag("b", false)
                                 .null("z")
                                 .str();
    EXPECT_EQ(text, R"({"n":18446744073709551615,"s":-3,"t":1.500000,"inf":0.000000,"big":1.0000000000000001e+300,)"
                    R"("b":false,"z":null})");
}

RunResult check_stream(const std::string& path)
{
    // QUILLAN_SOURCE_DIR has to be a quoted string, because the paths are built by joining
    // adjacent literals. The exit status tells whether the lines were accepted, and the callers
    // search the checker's standard output for what it read.
    return run_program({"/usr/bin/python3", QUILLAN_SOURCE_DIR "/tests/events/check_events.py",
                        QUILLAN_SOURCE_DIR "/docs/events.schema.json", path});
}

// One event of each alternative of quillan::Event, default-made.
template <size_t... I>
std::vector<quillan::Event> one_of_each(std::index_sequence<I...>)
{
    // Each alternative is built by its index, so one added to the variant is covered here without
    // an edit, provided it can be default-made.
    return {quillan::Event(std::in_place_index<I>)...};
}

// Every event the library can report, in every kind, gives lines the schema takes.
TEST(EventStream, EveryLibraryEventGivesValidLines)
{
    std::vector<quillan::Event> events = one_of_each(std::make_index_sequence<std::variant_size_v<quillan::Event>>{});
    // The row number is cast to the enum, so the values of Note have to count up from 0 in step
    // with the catalogue.
    for (size_t n = 0; n < std::size(quillan::note_catalogue); ++n) events.push_back(Notice{static_cast<Note>(n)});
    for (size_t n = 0; n < std::size(quillan::served_catalogue); ++n)
        events.push_back(ServedFile{static_cast<Served>(n), "name\x01\xff"});
    // served_out is the loop's bound: a value placed after it in the enum would not be reached.
    // The same holds for VerifyPhase::failed below.
    for (int n = 0; n <= static_cast<int>(Transfer::served_out); ++n)
        events.push_back(FileProgress{static_cast<Transfer>(n), 502, 1004});
    for (int n = 0; n <= static_cast<int>(VerifyPhase::failed); ++n)
        events.push_back(Verify{static_cast<VerifyPhase>(n), 0x08010200});
    // Quotes, a line feed and a cut-off UTF-8 sequence travel through whole events here, to show
    // that their text is escaped as well.
    events.push_back(VersionSeen{quillan::BoardState::bootloader, "BOOT \"2\"\n"});
    events.push_back(VersionSeen{quillan::BoardState::application, "APP \xc3"});
    events.push_back(DirectoryListed{"/", {"a.bin", "b\x80"}});
    events.push_back(FileCheck{false, 1, 2, 3, 0xFFFFFFFF});
    events.push_back(LocalFileOpening{"x", FileAccess::write});
    // The last two numbers are 1 and 4, then 4 and 4: the first time-out is followed by a retry,
    // the second is the final one. They stay at the end of the list because the search further
    // down expects the port line right after them.
    events.push_back(ReplyTimeout{65535, 1, 0xFD, 1, 4});
    events.push_back(ReplyTimeout{0, 4, 0x02, 4, 4});

    TempDir dir;
    const std::string path = dir.file("events.json");
    {
        // The block ends the stream's life before the checker opens the file. Nothing here closes
        // the FILE, so the lines have to be out once the destructor has run.
        EventStream stream(std::fopen(path.c_str(), "wb"));
        stream.start("update", {"/dev/ttyUSB0"});
        for (const quillan::Event& e : events) stream.event("/dev/ttyUSB0", e);
        // One port without USB data and one with it, as the two give different sets of members.
        PortInfo plain{"/dev/ttyS0", "ttyS0", "serial8250", false, 0, 0, "", "", ""};
        PortInfo usb{"/dev/ttyUSB0", "ttyUSB0", "ftdi_sio", true, 0x0403, 0x6001, "A1\"", "Maker", ""};
        stream.port_found(plain);
        stream.port_found(usb);
        for (size_t n = 0; n < std::size(quillan::failure_catalogue); ++n)
            stream.step_failed("/dev/ttyUSB0", static_cast<quillan::Failure>(n));
        stream.lost("/dev/ttyUSB0", "the device hung up");
        const PortOutcome rows[] = {{"ttyUSB0", "APP 1.0", "APP 1.1", 131072, 12.5, 3, 0, ""},
                                    {"ttyUSB1", "APP \xff", "", 0, 0, 0, 3, "no reply"}};
        stream.summary(rows);
        stream.done(3, std::pair{quillan::Errc::no_reply, "Could not connect to remote system"});
        EXPECT_FALSE(stream.failed());
    }
    const RunResult r = check_stream(path);
    // The checker's message is added to the failure text. The searches below start with a line
    // feed to tie each match to the start of a line, which rules out a name that is only the tail
    // of another one.
    EXPECT_EQ(r.status, 0) << r.err;
    // Each row of the catalogue gives its own line: its group, its name and whether it went well.
    for (const quillan::NoteEntry& n : quillan::note_catalogue)
        EXPECT_NE(r.out.find(std::string("\n") + n.group + " " + n.name + (n.outcome == quillan::Outcome::progress
                                                                              ? " true\n" : " false\n")),
                  std::string::npos) << n.name;
    for (const quillan::FailureEntry& n : quillan::failure_catalogue)
        EXPECT_NE(r.out.find(std::string("\n") + n.group + " " + n.name + " false\n"), std::string::npos) << n.name;
    for (const quillan::ServedEntry& n : quillan::served_catalogue)
        EXPECT_NE(r.out.find(std::string("\nfile ") + n.what + (n.outcome == quillan::Outcome::progress
                                                                   ? " true\n" : " false\n")),
                  std::string::npos) << n.name;
    // Two lines for a time-out that is repeated, one for the last; none for a stray reply or a block request.
    EXPECT_NE(r.out.find("\ntimeout\nretry\ntimeout\nport\n"), std::string::npos);
    const std::string text = [&] {
        const std::vector<uint8_t> b = read_file(path);
        return std::string(b.begin(), b.end());
    }();
    // The ids come out as four hex digits in a string, so 0x0403 keeps its leading zero. The brace
    // right after "Maker" shows that the empty last string of the port gives no member at all.
    EXPECT_NE(text.find(R"("event":"port","path":"/dev/ttyUSB0","name":"ttyUSB0","driver":"ftdi_sio","usb":true,)"
                        R"("vid":"0403","pid":"6001","serial":"A1\"","manufacturer":"Maker"})"),
              std::string::npos);
}

// The last line names every error code the catalogue has, as the schema lists them.
TEST(EventStream, DoneCarriesEveryErrorCodeTheSchemaKnows)
{
    TempDir dir;
    // Each code gets a file of its own, so a rejected line points to one code. The quotes in the
    // message have to arrive escaped.
    for (size_t n = 0; n < std::size(quillan::errc_catalogue); ++n) {
        const std::string path = dir.file("done" + std::to_string(n) + ".json");
        {
            EventStream stream(std::fopen(path.c_str(), "wb"));
            stream.start("update", {"/dev/ttyUSB0"});
            stream.done(3, std::pair{static_cast<quillan::Errc>(n), "why \"it\" failed"});
        }
        const RunResult r = check_stream(path);
        EXPECT_EQ(r.status, 0) << quillan::errc_catalogue[n].name << ": " << r.err;
        const std::vector<uint8_t> b = read_file(path);
        EXPECT_NE(std::string(b.begin(), b.end())
                      .find(std::string(R"("event":"done","status":3,"error":")") + quillan::errc_catalogue[n].name +
                            R"(","message":"why \"it\" failed"})"),
                  std::string::npos);
    }
}

// Lines from sessions on several threads come out whole.
TEST(EventStream, ThreadsNeverMixTheirLines)
{
    TempDir dir;
    const std::string path = dir.file("events.json");
    constexpr int kThreads = 4, kEach = 400;
    {
        EventStream stream(std::fopen(path.c_str(), "wb"));
        stream.start("update", {"a", "b", "c", "d"});
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&stream, i] {
                // Every thread makes its own reporter, but all of them write to the one stream,
                // which is held by reference and must outlive the threads.
                const quillan::Reporter report = stream_reporter(stream, "port" + std::to_string(i), {});
                for (int n = 1; n <= kEach; ++n)
                    report(BlockWritten{static_cast<uint32_t>(n * 128), uint64_t(n) * 128, kEach * 128});
            });
        }
        // Joining comes before done so that no block line can follow the closing one.
        for (auto& t : threads) t.join();
        stream.done(0);
    }
    const RunResult r = check_stream(path);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t blocks = 0;
    // Stepping on by one after each match keeps the search from finding it again. Mixed lines
    // would already fail the check above; the count of 4 * 400 = 1600 shows that none was lost
    // either.
    for (size_t at = 0; (at = r.out.find("block write\n", at)) != std::string::npos; ++at) ++blocks;
    EXPECT_EQ(blocks, size_t{kThreads * kEach});
}

}  // namespace
