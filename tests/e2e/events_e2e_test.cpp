// The JSON event stream of whole runs: every line checked against the schema
// (by tests/events/check_events.py with Debian's python3-jsonschema), the
// order of the events of an update, a failed update, a read-out and a put,
// and the console text the same with and without the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/board_session.h"
#include "tests/fixtures/null_modem.h"

#ifndef QUILLAN_SOURCE_DIR
#error "the schema and its checker are needed for these tests"
#endif

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// QUILLAN_SOURCE_DIR has to expand to a string literal, since the path is formed by joining
// adjacent literals.
const std::string kSchema = QUILLAN_SOURCE_DIR "/docs/events.schema.json";
const std::string kChecker = QUILLAN_SOURCE_DIR "/tests/events/check_events.py";

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Console text with the board's line renamed, to set two runs side by side.
std::string with_port_named(std::string text, const std::string& port)
{
    // Each search starts again from the front and ends when no match is left. The name must
    // therefore be non-empty and must not occur in "PORT", or the loop would not end.
    for (size_t at; (at = text.find(port)) != std::string::npos;) text.replace(at, port.size(), "PORT");
    return text;
}

// The stream checked line by line; one "event what/state/phase/access/transfer/status" per line.
Lines checked_events(const std::string& stream_path)
{
    // The checker does two jobs in one run: its exit status says whether the stream fits the
    // schema, and its standard output is the short form that the tests compare.
    const RunResult r = run_program({"/usr/bin/python3", kChecker, kSchema, stream_path});
    // A refused stream is reported here without ending the helper, which has a value to return;
    // the caller still gets whatever lines the checker printed. The message shows the checker's
    // complaint and the raw stream.
    EXPECT_EQ(r.status, 0) << r.err << "\n" << text_of(read_file(stream_path));
    Lines out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Lines are dropped only on an exact match and the rest keep their order. Dropping "erase true"
// leaves an "erase false" in place, so a failed step still upsets the comparison that follows.
Lines without(const Lines& lines, const std::vector<std::string>& dropped)
{
    Lines out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), [&](const std::string& l) {
        return std::find(dropped.begin(), dropped.end(), l) == dropped.end();
    });
    return out;
}

// Whole lines are compared, not parts of them. The cast turns the signed result of std::count into
// the unsigned type of the numbers it is compared with.
size_t count(const Lines& lines, const std::string& line) { return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)); }


// Console text that a version or a file name carries into the stream.
const std::string kHostile = "q\x01\"\xfe\x7f\\v\t";
const std::string kHostileJson = R"("q\u0001\"\ufffd\u007f\\v\t")";

// The events of a board in its application updated with a verified image,
// leaving out the erases, blocks and verifies.
Lines update_events(int status)
{
    Lines l = {"start",
               "state identifying true",
               "version application",
               "file local_file_opening read true",
               "file local_file_opened true",
               "signature signature_written true",
               "signature update_signature_set true",
               "state bootloader_starting true",
               "state identifying true",
               "version bootloader",
               "state bootloader_ready true"};
    // The exit status is passed in by the caller, so the last line checks that the stream and the
    // process report the same result.
    l.insert(l.end(), {"state download_completed true", "signature signature_written true",
                       "signature done_signature_set true", "state application_starting true",
                       "state identifying true", "version application", "state firmware_updated true",
                       "done " + std::to_string(status)});
    return l;
}

// Two runs with the same image, board options and arguments are compared, the second with only
// --events added. Any difference in status or console text then comes from the stream.
TEST(EventStream, UpdateInOrderWithTheConsoleUnchanged)
{
    const std::vector<uint8_t> image = image_bytes(1000);
    RunResult plain;
    {
        // The first board and its folder are gone before the second run starts. The port is
        // renamed inside this block because board.port() is at hand only while the board lives;
        // plain is declared outside to outlast it.
        TempDir dir;
        write_file(dir.file("fw.bin"), image);
        BoardSession board(dir, {"--state", "app", "--app-version", kHostile}, patterned_flash());
        plain = board.run({"-r", "fw.bin", "-v"});
        plain.out = with_port_named(plain.out, board.port());
    }
    TempDir dir;
    write_file(dir.file("fw.bin"), image);
    BoardSession board(dir, {"--state", "app", "--app-version", kHostile}, patterned_flash());
    const RunResult r = board.run({"-r", "fw.bin", "-v", "--events", "ev.json"});
    ASSERT_EQ(r.status, plain.status);
    EXPECT_EQ(with_port_named(r.out, board.port()), plain.out);
    // Standard error is compared without renaming, so it must not mention the port.
    EXPECT_EQ(r.err, plain.err);

    const Lines events = checked_events(dir.file("ev.json"));
    // Filtering hides where the dropped lines stood. Their numbers and the order around the first
    // block are checked separately below.
    EXPECT_EQ(without(events, {"erase true", "block write", "verify started", "verify ok"}),
              update_events(r.status));
    // Blocks hold 128 bytes: 1000 bytes fill seven (896) and leave 104 for an eighth. The last one
    // counts in full, so the stream's totals below are 8 * 128 = 1024, not 1000.
    EXPECT_EQ(count(events, "block write"), 8u);
    EXPECT_EQ(count(events, "verify ok"), 8u);
    EXPECT_GE(count(events, "erase true"), 1u);
    // Each block is written, then verified.
    const auto first_block = std::find(events.begin(), events.end(), "block write");
    ASSERT_LE(first_block + 3, events.end());
    EXPECT_EQ(*(first_block + 1), "verify started");
    EXPECT_EQ(*(first_block + 2), "verify ok");

    // The checker's short lines carry neither the version text nor byte counts, so these are
    // looked up in the raw stream.
    const std::string stream = text_of(read_file(dir.file("ev.json")));
    EXPECT_NE(stream.find(R"("event":"version","state":"application","text":)" + kHostileJson), std::string::npos)
        << stream;
    EXPECT_NE(stream.find(R"("bytes_done":1024,"bytes_total":1024})"), std::string::npos);
}

// A single-port run that fails names why in its last line: the library's error
// code and the console's failure line; a run that succeeds names none.
TEST(EventStream, FailedRunsCarryTheirReasonInDone)
{
    // One run: options for the simulated board, arguments for quillan, and what must come out. The
    // default for steps lets a case leave it out.
    struct Case {
        const char* name;
        std::vector<std::string> board;
        std::vector<std::string> args;
        int status;
        // Most of these texts end with the closing brace, so nothing more may follow in the
        // object. The refused image's message is matched only up to the file name. The successful
        // read-out has the brace alone, which rules out an error or a message after the status.
        std::string done;  // the done line's fields after "status"
        Lines steps = {};  // lines that follow one another somewhere in the stream
    };
    const std::vector<Case> cases = {
        {"verify", {"--stuck", "0x08010205=0x5A"}, {"-r", "fw.bin", "-v"}, 3,
         R"(,"error":"verify_mismatch","message":"error during verify occurred !"})"},
        {"image missing", {}, {"-r", "nothere.bin"}, 3,
         R"(,"error":"file_open_failed","message":"Could not open local file nothere.bin: No such file or directory"})"},
        {"image refused", {}, {"-r", "bad.hex"}, 3, R"(,"error":"image_refused","message":"image file <bad.hex>)"},
        {"output folder missing", {}, {"-w", "nodir/out.bin", "-l", "300"}, 3,
         R"(,"error":"file_open_failed","message":"sorry could not find binary file to download !"})"},
        {"short read", {"--short-read", "10"}, {"-w", "out.bin", "-l", "300"}, 3,
         R"(,"error":"refused","message":"short memory read reply: 10 of 128 bytes !"})",
         // The failed steps where they failed: before the application's start.
         {"block short_reply false", "block block_read_failed false", "state readout_failed false",
          "state application_starting true"}},
        {"put unreadable", {}, {"-W", "nothere.bin"}, 3,
         R"(,"error":"file_open_failed","message":"Could not open local file for reading..."})"},
        {"read-out", {}, {"-w", "out.bin", "-l", "300"}, 0, "}"},
    };
    // Every case gets its own folder and board, so no file or flash content carries over from the
    // one before. Both input files are written each time, whether the case uses them or not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("fw.bin"), image_bytes(300));
        // A hex record cut off right after its length field: it promises one data byte but has no
        // address, type, data or checksum.
        write_file(dir.file("bad.hex"), std::vector<uint8_t>{':', '0', '1', '\n'});
        BoardSession board(dir, c.board, patterned_flash());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--events", "ev.json"});
        const RunResult r = board.run(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const Lines events = checked_events(dir.file("ev.json"));
        EXPECT_EQ(events.back(), "done " + std::to_string(c.status));
        const std::string stream = text_of(read_file(dir.file("ev.json")));
        // The status is joined directly to the text that must follow it, so a longer number
        // beginning with the same digit cannot match.
        const std::string done = R"("event":"done","status":)" + std::to_string(c.status) + c.done;
        EXPECT_NE(stream.find(done), std::string::npos) << stream;
        if (!c.steps.empty()) {
            // std::search needs the steps as one unbroken run. An event between the short reply
            // and the application's start would fail the case, as would another order.
            EXPECT_NE(std::search(events.begin(), events.end(), c.steps.begin(), c.steps.end()), events.end()) << stream;
        }
    }
}

// A board that never answers: each version query times out twice, the second
// attempt announced as a retry, and the run fails.
TEST(EventStream, SilentBoardGivesTimeoutsRetriesAndStatusThree)
{
    TempDir dir;
    write_file(dir.file("fw.bin"), image_bytes(300));
    BoardSession board(dir, {"--silent"});
    // With "-" the stream takes standard output, so the console's failure text is looked for in
    // r.err. The limit of 90 s has to cover twenty time-outs one after another.
    const RunResult r = board.run({"-r", "fw.bin", "--events", "-"}, 90s);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Could not connect to remote system, Exiting... !\n\rexit done \n\r"), std::string::npos)
        << r.err;
    // checked_events reads from a path, so the captured standard output is first saved to a file.
    write_file(dir.file("stdout.json"), std::vector<uint8_t>(r.out.begin(), r.out.end()));
    Lines expected = {"start", "state identifying true"};
    // Ten version queries with two attempts each give 30 lines. With the two before them and the
    // final done, the stream must have exactly 33, as nothing is filtered out in the comparison.
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {"timeout", "retry", "timeout"});
    expected.push_back("done 3");
    EXPECT_EQ(checked_events(dir.file("stdout.json")), expected);
    // The counters of the console's "Response Timeout" line, and the attempts.
    EXPECT_NE(r.out.find(R"("event":"timeout","rx_count":0,"tx_count":1,"command":2,"attempt":1,"attempts":2})"),
              std::string::npos);
    EXPECT_NE(r.out.find(R"("event":"retry","command":2,"attempt":2,"attempts":2})"), std::string::npos);
    // tx_count runs on over the whole run and is not reset per query: it is 1 at the first
    // time-out and 10 * 2 = 20 at the last, while attempt starts again at 1 with each query.
    EXPECT_NE(r.out.find(R"("event":"timeout","rx_count":0,"tx_count":20,"command":2,"attempt":2,"attempts":2})"),
              std::string::npos);
}

// "--events -": standard output holds the stream alone; the console text,
// byte for byte, is on standard error.
TEST(EventStream, ReadoutOnStandardOutputMovesTheConsoleToStandardError)
{
    RunResult plain;
    {
        TempDir dir;
        BoardSession board(dir, {"--state", "boot"}, patterned_flash());
        plain = board.run({"-w", "out.bin", "-l", "300"});
        plain.out = with_port_named(plain.out, board.port());
    }
    TempDir dir;
    BoardSession board(dir, {"--state", "boot"}, patterned_flash());
    const RunResult r = board.run({"-w", "out.bin", "-l", "300", "--events", "-"});
    ASSERT_EQ(r.status, 0);
    // The joined text matches only if whatever the plain run writes to standard error comes after
    // all of its standard output, or if it writes nothing there.
    EXPECT_EQ(with_port_named(r.err, board.port()), plain.out + plain.err);
    write_file(dir.file("stdout.json"), std::vector<uint8_t>(r.out.begin(), r.out.end()));
    // 300 bytes need three blocks of 128, as two reach only 256. The board starts in its
    // bootloader, so no bootloader_starting line comes before the read-out, but the application is
    // started and identified afterwards.
    const Lines expected = {"start",
                            "state identifying true",
                            "version bootloader",
                            "file readout_started true",
                            "file local_file_opening write true",
                            "block block_count",
                            "block read",
                            "block read",
                            "block read",
                            "state readout_finished true",
                            "state application_starting true",
                            "state identifying true",
                            "version application",
                            "done 0"};
    EXPECT_EQ(checked_events(dir.file("stdout.json")), expected);
    // The third block's address: 134284032 is 0x08010300, which is the default start 0x08010200
    // plus two blocks of 128. The byte counts are those of whole blocks, 3 * 128 = 384, although
    // 300 were asked for.
    EXPECT_NE(r.out.find(R"("event":"block","access":"read","address":134284032,"bytes_done":384,"bytes_total":384})"),
              std::string::npos)
        << r.out;
}

// A put with a name no terminal would print plainly, to a serving quillan
// that keeps a stream of its own.
TEST(EventStream, PutToAServingStationOnBothSides)
{
    NullModem line;
    // Sender and receiver work in separate folders, so a file of this name in serve_dir can only
    // have come over the line. The server's stream is directed to put_dir, while put.json is
    // relative and lands there through the working folder.
    TempDir serve_dir, put_dir;
    Process server({QUILLAN_BIN, "-s", "-p", line.b_path(), "--events", put_dir.file("served.json")},
                   serve_dir.path());
    // The put must not start before the server listens, or its first requests could be lost and
    // add time-out lines to the exact list below.
    ASSERT_TRUE(server.wait_for_output("Waiting for incoming connection", 10s));
    // A hex escape takes in every hex digit after it, so the character behind each one matters:
    // the dot ends \x7f, where a "b" directly after it would be read as part of the number.
    const std::string name = "fq\x01\"\xfe\x7f.bin";
    std::vector<uint8_t> content(1300);
    // The pattern repeats every 256 bytes, as 13 is odd. A chunk of 502 is no multiple of that, so
    // a chunk repeated or put in the wrong place would change the file.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13);
    write_file(put_dir.file(name), content);

    const RunResult put =
        run_program({QUILLAN_BIN, "-W", name, "-v", "-p", line.a_path(), "--events", "put.json"}, put_dir.path());
    // The server runs until it reads "q". Its stream gets serve_ended and done only then, so
    // served.json is read after the wait.
    server.send_stdin("q");
    EXPECT_EQ(server.wait(10s).status, 0);
    ASSERT_EQ(put.status, 0) << put.out;
    // The received file bears the raw name, 0xfe included; the replacement character appears in
    // the JSON only.
    EXPECT_EQ(read_file(serve_dir.file(name)), content);

    const Lines events = checked_events(put_dir.file("put.json"));
    EXPECT_EQ(without(events, {"file progress put"}),
              Lines({"start", "state identifying true", "version application", "file local_file_opening read true",
                     "file local_file_opened true", "file put_file_ready true", "file remote_file_created true",
                     "file remote_file_closing true", "verify file_check true", "done 0"}));
    // 1300 bytes go in chunks of 502, 502 and 296, with one progress line each.
    EXPECT_EQ(count(events, "file progress put"), 3u);

    const Lines served = checked_events(put_dir.file("served.json"));
    EXPECT_EQ(without(served, {"file progress served_in"}),
              Lines({"start", "state serving true", "version remote_version", "file served_opening_write true",
                     "file served_write_completed true", "verify served_checksum true", "state serve_ended true",
                     "done 0"}));
    EXPECT_GE(count(served, "file progress served_in"), 1u);

    const std::string name_json = R"("fq\u0001\"\ufffd\u007f.bin")";
    EXPECT_NE(text_of(read_file(put_dir.file("put.json"))).find(R"("name":)" + name_json), std::string::npos);
    EXPECT_NE(text_of(read_file(put_dir.file("served.json"))).find(R"("name":)" + name_json), std::string::npos);
}

// The board's line goes away in the middle of a read-out: the stream names
// the port lost and still ends with done.
TEST(EventStream, LostPortEndsTheStreamWithDone)
{
    TempDir dir;
    BoardSession board(dir, {"--state", "app", "--baud", "115200"});
    // The length asked for is 8192 blocks of 128 bytes, so nearly all of the read-out is still to
    // come when the board is killed.
    Process run({QUILLAN_BIN, "-p", board.port(), "-w", "out.bin", "-g", "0x08000000", "-l", "1048576", "--events",
                 "ev.json"},
                dir.path());
    // The count of 256 means that two blocks have arrived, so the loss falls within the transfer
    // and not in the identification before it.
    ASSERT_TRUE(run.wait_for_output("bytes read: 000256", 20s));
    board.kill_board();
    EXPECT_EQ(run.wait(20s).status, 3);
    const Lines events = checked_events(dir.file("ev.json"));
    // The indexes below subtract from an unsigned size and would wrap on a shorter list, so the
    // test stops here in that case.
    ASSERT_GE(events.size(), 3u);
    // The loss must follow a good block directly and lead straight to done, with no time-out or
    // retry between them.
    EXPECT_EQ(events[events.size() - 3], "block read");
    EXPECT_EQ(events[events.size() - 2], "lost");
    EXPECT_EQ(events.back(), "done 3");
    // The match stops where the reason's text begins, so the field must be there but its wording
    // is left open.
    EXPECT_NE(text_of(read_file(dir.file("ev.json"))).find(R"("port":")" + board.port() + R"(","event":"lost","why":")"),
              std::string::npos);
}

TEST(EventStream, ListPortsGivesOnePortLinePerRow)
{
    TempDir dir;
    const RunResult plain = run_program({QUILLAN_BIN, "--list-ports"});
    const RunResult r = run_program({QUILLAN_BIN, "--list-ports", "--events", "-"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, plain.out);
    write_file(dir.file("stdout.json"), std::vector<uint8_t>(r.out.begin(), r.out.end()));
    const Lines events = checked_events(dir.file("stdout.json"));
    // A header and two ports make three newlines, hence two rows; the single line printed when
    // there are no ports gives 0. Both runs must see the same ports for the counts to agree.
    const size_t rows = static_cast<size_t>(std::count(plain.out.begin(), plain.out.end(), '\n')) - 1;  // header or "none"
    EXPECT_EQ(without(events, {"port"}), Lines({"start", "done 0"}));
    EXPECT_EQ(count(events, "port"), rows);
    // Filtering out the port lines also removed their position, so these two checks make sure that
    // they all lie between start and done.
    EXPECT_EQ(events.front(), "start");
    EXPECT_EQ(events.back(), "done 0");
}

// With "--events -" nothing but the stream reaches standard output, even
// where the run writes no lines: a rejected command line, --help, -l's echo.
TEST(EventStream, StandardOutputStaysTheStreamsWhenNoRunFollows)
{
    // The usage and help texts are taken from the program itself, from runs without a stream. The
    // cases below then check only that the same text moves to standard error.
    const RunResult usage = run_program({QUILLAN_BIN, "-h"});
    const RunResult help = run_program({QUILLAN_BIN, "--help"});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The cases cover both spellings, "--events -" and "--events=-", and the option before and
    // after the argument that ends the run. In the last one the lengths are echoed before the
    // command line is refused, so that echo has to be redirected too.
    const std::vector<Case> cases = {
        {{"--events", "-", "-x"}, 1, std::string(QUILLAN_BIN) + ": invalid option -- x\n" + usage.out},
        {{"--help", "--events=-"}, 0, help.out},
        {{"-l", "16", "-v", "--events", "-"}, 1,
         "Length of memory to read from uC: 16 dec, 00000010 hex \nStart address to read from uC: 08010200 hex \n"
         "ERROR: Invalid usage, -v is only valid when writing\n" + usage.out},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QUILLAN_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// A stream that cannot be created ends the run before the port is touched.
TEST(EventStream, UncreatableFileFailsBeforeThePort)
{
    TempDir dir;
    BoardSession board(dir, {});
    // x.bin does not exist either. An error about the event file, and not about x.bin, shows that
    // the stream is opened first.
    const RunResult r = board.run({"-W", "x.bin", "--events", dir.file("no/such/dir/ev.json")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Could not create the event file " + dir.file("no/such/dir/ev.json") +
                         ": No such file or directory\n");
    // The simulated board records the requests it gets; an empty list shows that nothing was sent
    // to it.
    EXPECT_EQ(board.requests(), Lines{});
}

// The checker itself refuses what is not a stream.
TEST(EventStream, CheckerRefusesBrokenStreams)
{
    TempDir dir;
    // The smallest valid frame for a stream. The lines inserted below carry t 0.05, between the
    // 0.0 of start and the 0.1 of done, so their times are in order and cannot be the reason for a
    // refusal.
    const std::string start = R"({"v":1,"t":0.0,"port":null,"event":"start","program":"quillan",)"
                              R"("program_version":"1","operation":"identify","ports":["p"]})"
                              "\n";
    const std::string done = R"({"v":1,"t":0.1,"port":null,"event":"done","status":0})"
                             "\n";
    const std::vector<std::string> broken = {
        start,                                                                              // no done
        start + R"({"v":1,"t":0.05,"port":"p","event":"version","text":"a)" "\x01" R"("})" "\n" + done,  // raw control byte
        start + R"({"v":1,"t":0.05,"port":"p","event":"version","text":"\xff"})" "\n" + done,     // not UTF-8
        start + R"({"v":1,"t":0.05,"port":"p","event":"block","access":"write","address":1})" "\n" + done,  // missing fields
        start + R"({"v":1,"t":0.05,"port":"p","event":"erase","address":1,"ok":true,"x":1})" "\n" + done,  // unknown field
        start + R"({"v":1,"t":0.05,"port":"p","event":"erase","address":-1,"ok":true})" "\n" + done,  // negative count
        R"({"v":1,"t":0.2,"port":null,"event":"start","program":"quillan","program_version":"1","operation":"identify","ports":[]})"
        "\n" + done,  // t goes back
    };
    for (const std::string& text : broken) {
        write_file(dir.file("s.json"), std::vector<uint8_t>(text.begin(), text.end()));
        const RunResult r = run_program({"/usr/bin/python3", kChecker, kSchema, dir.file("s.json")});
        EXPECT_EQ(r.status, 1) << text;
    }
    // The counterpart to the refusals: start and done alone must pass, or a checker that refused
    // everything would satisfy the loop above.
    const std::string good = start + done;
    write_file(dir.file("s.json"), std::vector<uint8_t>(good.begin(), good.end()));
    EXPECT_EQ(run_program({"/usr/bin/python3", kChecker, kSchema, dir.file("s.json")}).status, 0);
}

}  // namespace

// Two boards at once, one of which never takes the update signature: each
// port's lines carry its path, the summary comes last before done, and the
// stream holds the same outcome as the exit status.
TEST(EventStream, SeveralPortsNameTheirPortAndEndWithASummary)
{
    const std::vector<uint8_t> image = image_bytes(1000);
    TempDir dir;
    write_file(dir.file("fw.bin"), image);
    // Each board session has a folder of its own. Only dir holds the image, and the run works
    // there, so fw.bin and ev.json are both found in it.
    TempDir other;
    BoardSession good(dir, {"--state", "boot"}, patterned_flash());
    BoardSession failing(other, {"--state", "boot", "--drop", "signature:*"}, patterned_flash());
    const RunResult r = run_program(
        {QUILLAN_BIN, "-r", "fw.bin", "-p", good.port() + "," + failing.port(), "--events", "ev.json"}, dir.path(),
        120s);
    // One failed port is enough for status 3, even though the other board is updated in full.
    ASSERT_EQ(r.status, 3) << r.out;

    const Lines events = checked_events(dir.file("ev.json"));
    // Lines of the two ports can mix in varying order, so only the ends of the stream and the
    // counts are checked, not the whole list.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "start");
    EXPECT_EQ(events[events.size() - 2], "summary");
    EXPECT_EQ(events.back(), "done 3");
    EXPECT_EQ(count(events, "block write"), 8u);  // the good board's blocks only

    const std::string stream = text_of(read_file(dir.file("ev.json")));
    // The start event lists the ports in the order of the command line.
    EXPECT_NE(stream.find(R"("ports":[")" + good.port() + R"(",")" + failing.port() + R"("])"), std::string::npos)
        << stream;
    // Counts one port's events in the raw stream, as the short lines do not name the port. The key
    // relies on "event" following "port" directly, and its closing quote keeps a longer event name
    // from matching.
    const auto lines_of = [&](const std::string& port, const std::string& event) {
        const std::string key = R"("port":")" + port + R"(","event":")" + event + R"(")";
        size_t n = 0;
        // Moving on by the key's length steps past the match just counted; without it the same one
        // would be found for ever.
        for (size_t at = 0; (at = stream.find(key, at)) != std::string::npos; at += key.size()) ++n;
        return n;
    };
    EXPECT_EQ(lines_of(good.port(), "block"), 8u);
    EXPECT_EQ(lines_of(failing.port(), "block"), 0u);
    EXPECT_GE(lines_of(failing.port(), "timeout"), 1u);
    // The good board is identified at least twice: in its bootloader at the start and in its
    // application after the update.
    EXPECT_GE(lines_of(good.port(), "version"), 2u);
    // The summary names a port by the last part of its path: "/dev/pts/5" gives "5". Without a
    // slash, npos + 1 wraps to 0 and the whole name is kept.
    const std::string good_name = good.port().substr(good.port().find_last_of('/') + 1);
    const std::string failing_name = failing.port().substr(failing.port().find_last_of('/') + 1);
    // Event lines open with the "v" field, so an object that opens with "port" can only be an
    // entry of the summary.
    EXPECT_NE(stream.find(R"({"port":")" + good_name + R"(",)"), std::string::npos) << stream;
    EXPECT_NE(stream.find(R"({"port":")" + failing_name + R"(",)"), std::string::npos) << stream;
    EXPECT_NE(stream.find(R"("status":3,"message":"unable to write signature!")"), std::string::npos) << stream;
}
