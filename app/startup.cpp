#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/console_out.h"
#include "app/console_text.h"
#include "report/event_stream.h"
#include "app/exit_signals.h"
#include "report/exit_status.h"
#include "app/multi_run.h"
#include "app/open_session.h"
#include "app/options.h"
#include "app/port_track.h"
#include "app/port_report.h"
#include "app/run_image.h"
#include "app/run_ledger.h"
#include "app/run_selection.h"
#include "quillan/ports.h"

const char* operation_name(const RunOptions& o)
{
    if (o.list_ports) return "list_ports";
    if (o.serve) return "serve";
    if (o.role_change) return "role_change";
    if (o.update) return "update";
    if (o.read_memory) return "readout";
    if (o.put_file) return "put";
    if (o.get_file) return "get";
    if (o.remove_file) return "remove";
    if (o.list_dir) return "list";
    return "identify";
}

std::optional<quillan::Session> open_run_session(const RunOptions& options, DirectConsole& console, EventStream* events,
                                                 quillan::Reporter watch)
{
    std::string name = options.port_name;
    if (quillan::is_port_selector(name) && !select_port(options.port_name, quillan::list_ports(), name, console))
        return std::nullopt;
    // The first failure's line is the event stream's reason in its last line.
    // A vanished device ends the run: nothing more can reach the board. Its
    // line comes at once, in the call that saw it; nothing after it is
    // shown, and the run ends with 3 once that call has returned.
    quillan::Reporter reporter = [&console](const quillan::Event& e) {
        if (const auto* lost = std::get_if<quillan::event::PortLost>(&e)) {
            console.end_on_lost_port(*lost);
            return;
        }
        if (auto why = failure_of(e)) console.failure(*why);
        console.out(console_text(e));
    };
    if (events) {
        reporter = stream_reporter(*events, name, std::move(reporter));
        console.on_step_failed([events, name](quillan::Failure step) { events->step_failed(name, step); });
    }
    const auto shown = [&console, reporter = std::move(reporter), watch = std::move(watch)](const quillan::Event& e) {
        if (watch) watch(e);
        if (!console.ended()) reporter(e);
    };
    return open_session(name, options, console, shown, &console.batch());
}

int quillan_main(int argc, char** argv)
{
    // Unbuffered: the console's batches alone decide when its text goes.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    // Standard output is the stream's before anything is printed, so that
    // even a rejected command line leaves it to the stream alone.
    std::unique_ptr<EventStream> events;
    std::string why;
    const char* target = find_events_option(argc, argv);
    if (target && std::strcmp(target, "-") == 0 && !(events = EventStream::open(target, why))) {
        std::fprintf(stderr, "Could not write events to standard output: %s\n", why.c_str());
        return EXIT_FAILED;
    }
    RunOptions options;
    if (parse_options(argc, argv, options) != 0) return options.info_shown ? EXIT_DONE : EXIT_USAGE;
    if (options.events && !events && !(events = EventStream::open(options.events, why))) {
        std::fprintf(stderr, "Could not create the event file %s: %s\n", options.events, why.c_str());
        return EXIT_FAILED;
    }
    DirectConsole console;
    const auto say_exit_done = [&console] {
        console.batch().hand_over();
        std::printf("exit done \n\r");
    };
    std::vector<std::string> recorded;  // the UUIDs of the run's ledger records
    const auto finish = [&](uint8_t status) {
        if (!events) return status;
        events->done(status, status != EXIT_DONE ? console.failed() : std::nullopt, recorded);
        if (events->failed())
            std::fprintf(stderr, "Could not write all events to %s\n",
                         std::strcmp(options.events, "-") == 0 ? "standard output" : options.events);
        return status;
    };

    if (options.list_ports) {
        const std::vector<quillan::PortInfo> ports = quillan::list_ports();
        if (events) {
            events->start(operation_name(options), {});
            for (const quillan::PortInfo& p : ports) events->port_found(p);
        }
        print_port_list(ports);
        return finish(EXIT_DONE);
    }
    if (events)
        events->start(operation_name(options),
                      options.ports.size() > 1 ? options.ports : std::vector<std::string>{options.port_name});
    exit_signals_install();
    print_banner();

    // One image for every board, read before any port opens.
    std::optional<quillan::Image> image;
    if (is_update_run(options) && !(image = load_run_image(options, console))) {
        say_exit_done();
        return finish(EXIT_FAILED);
    }
    const quillan::Image* sent = image ? &*image : nullptr;
    // The ledger, like the image, before any port: a run it cannot record sends nothing.
    std::unique_ptr<RunLedger> ledger;
    if (is_recorded_run(options)) {
        bool refused = false;
        ledger = RunLedger::open(options, refused);
        if (refused) {
            say_exit_done();
            return finish(EXIT_FAILED);
        }
    }
    if (options.ports.size() > 1) return finish(run_ports(options, sent, events.get(), ledger.get(), recorded));

    std::vector<BoardRecord> records;
    if (ledger) records.emplace_back(options, options.port_name, sent);
    BoardRecord* board = ledger ? &records.back() : nullptr;
    const auto failure_line = [&console] { return console.failed() ? console.failed()->second : std::string(); };
    uint8_t status;
    if (auto session = open_run_session(options, console, events.get(),
                                        board ? quillan::Reporter([board](const quillan::Event& e) { board->seen(e); })
                                              : quillan::Reporter())) {
        std::vector<uint8_t> board_id;
        status = run_operation(*session, options, sent, console, board ? &board_id : nullptr);
        if (console.ended()) status = EXIT_FAILED;
        if (board) {
            board->identity(board_id);
            board->finish(status, session->figures(), console.error_seen(), failure_line());
        }
    } else {
        console.out("Could not init local system, Exiting... !\n\r");
        status = EXIT_FAILED;
        if (board) board->finish(status, {}, console.error_seen(), failure_line());
    }
    // The session is gone here: closing the port restored the line settings.
    console.batch().hand_over();
    if (ledger) {
        status = ledger->store(records, status);
        for (const BoardRecord& r : records) recorded.push_back(r.record.uuid);
    }
    say_exit_done();
    return finish(status);
}
