#include "app/run_selection.h"

#include <cstdio>

#include "app/console_out.h"
#include "report/exit_status.h"
#include "app/options.h"
#include "report/readout_run.h"
#include "app/run_image.h"
#include "app/console.h"
#include "quillan/board.h"
#include "quillan/files.h"

namespace {

using quillan::BoardState;
using quillan::Errc;
using quillan::Failure;
using quillan::event::Note;
using quillan::event::Notice;

uint8_t status_of(BoardState state) { return static_cast<uint8_t>(state); }

void show_steps(const quillan::Error& e, ConsoleOut& console)
{
    for (const Failure step : e.steps) console.step_failed(step);
}

// The failed steps, then the error kept for the event stream; the link's own
// failures, which no step names, also get their line: replies that could not
// be proven fresh, or a line that never went quiet.
void failed_with(const quillan::Error& e, ConsoleOut& console)
{
    show_steps(e, console);
    console.error(e);
    if (e.code != Errc::fence_unanswered && e.code != Errc::line_busy && e.code != Errc::write_stalled) return;
    console.out(formatted("%s\n\r", e.message.c_str()));
    console.failure(e.message);
}

// The operation's status; its error, if any, goes to the console.
uint8_t status_of(const quillan::Result<void>& done, ConsoleOut& console)
{
    if (done) return EXIT_DONE;
    failed_with(done.error(), console);
    return EXIT_FAILED;
}

// The image was read before the port opened; its opening is told here, where
// a run without a board to answer never gets.
uint8_t run_update(quillan::Session& session, BoardState state, const quillan::Image& image, const RunOptions& o,
                   ConsoleOut& console, std::vector<uint8_t>& board_id)
{
    session.report(quillan::event::LocalFileOpening{o.file_name, quillan::event::FileAccess::read});
    session.report(Notice{Note::local_file_opened});
    const auto done = quillan::update(session, state, image,
                                      {.verify = o.verify, .identity_address = o.board_id_address, .identity = &board_id});
    if (!done) failed_with(done.error(), console);
    return done ? status_of(*done) : EXIT_FAILED;
}

uint8_t run_readout(quillan::Session& session, BoardState state, const RunOptions& o, ConsoleOut& console,
                    std::vector<uint8_t>& board_id)
{
    if (!board_id.empty()) {
        if (const auto id = quillan::read_out(session, o.board_id_address, board_id); !id) {
            board_id.clear();
            failed_with(id.error(), console);
            return EXIT_FAILED;
        }
    }
    const ReadoutRun run = read_out_and_start(
        session, [&] { return quillan::read_out(session, o.file_name, o.start_address, o.length); },
        [&](const quillan::Error& e) { show_steps(e, console); });
    if (run.read) return run.started ? EXIT_DONE : status_of(state);
    failed_with(run.read.error(), console);
    // A file that could not be created: the system's reason under the line scripts match.
    if (run.read.error().code == Errc::file_open_failed) console.err(run.read.error().message + "\n");
    return EXIT_FAILED;
}

// Serves until the q key; the terminal is in key mode meanwhile.
void serve_until_q(quillan::Session& session)
{
    console_begin();
    (void)quillan::serve(session, [] {
        while (key_waiting())
            if (read_key() == 'q') return true;
        return false;
    });
    console_end();
}

}  // namespace

uint8_t run_operation(quillan::Session& session, const RunOptions& o, const quillan::Image* image, ConsoleOut& console,
                      std::vector<uint8_t>* board_id)
{
    // Read into a buffer of its length; left empty where it was not read.
    if (board_id) board_id->clear();
    std::vector<uint8_t> id(board_id ? o.board_id_length : 0);
    if (o.serve) {
        serve_until_q(session);
        return EXIT_DONE;
    }
    if (is_update_run(o) && !image) return EXIT_FAILED;
    const auto state = quillan::identify(session, {.tries = 10});
    if (!state) {
        failed_with(state.error(), console);
        console.out("Could not connect to remote system, Exiting... !\n\r");
        console.failure("Could not connect to remote system");
        return EXIT_FAILED;
    }
    if (o.role_change) {
        // Served either way: a peer may still call.
        if (const auto changed = quillan::change_bus_role(session); !changed) show_steps(changed.error(), console);
        serve_until_q(session);
        return status_of(*state);
    }
    if (o.update || o.read_memory) {
        const uint8_t status = o.update ? run_update(session, *state, *image, o, console, id)
                                        : run_readout(session, *state, o, console, id);
        if (board_id) *board_id = std::move(id);
        return status;
    }
    if (o.put_file) return status_of(quillan::put_file(session, o.file_name, {.verify = o.verify}), console);
    if (o.get_file) return status_of(quillan::get_file(session, o.file_name, {.verify = o.verify}), console);
    if (o.remove_file) return status_of(quillan::remove_file(session, o.file_name), console);
    if (o.list_dir) {
        const auto listed = quillan::list_dir(session, o.file_name);
        if (listed) return EXIT_DONE;
        failed_with(listed.error(), console);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}
