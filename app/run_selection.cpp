#include "app/run_selection.h"

#include <cstdio>

#include "app/console_out.h"
#include "app/exit_status.h"
#include "app/options.h"
#include "app/run_image.h"
#include "quillan/board.h"
#include "quillan/files.h"

namespace {

using quillan::BoardState;
using quillan::Errc;
using quillan::event::Note;
using quillan::event::Notice;

uint8_t status_of(bool done) { return done ? EXIT_DONE : EXIT_FAILED; }
uint8_t status_of(BoardState state) { return static_cast<uint8_t>(state); }

// The image was read before the port opened; its opening is told here, where
// a run without a board to answer never gets.
uint8_t run_update(quillan::Session& session, BoardState state, const quillan::Image& image, const RunOptions& o)
{
    session.report(quillan::event::LocalFileOpening{o.file_name, quillan::event::FileAccess::read});
    session.report(Notice{Note::local_file_opened});
    const auto done = quillan::update(session, state, image, {o.verify});
    return done ? status_of(*done) : EXIT_FAILED;
}

// A read-out's file that could not be created: the system's reason under
// the line scripts match.
void say_readout_failure(const quillan::Error& e, ConsoleOut& console)
{
    if (e.code != Errc::file_open_failed) return;
    console.err(e.message + "\n");
    console.failure(e.message);
}

}  // namespace

uint8_t select_run(quillan::Session& session, const RunOptions& o, const quillan::Image* image, ConsoleOut& console)
{
    if (o.serve) {
        (void)quillan::serve(session);
        return EXIT_DONE;
    }
    if (run_updates(o) && !image) return EXIT_FAILED;
    const auto state = quillan::identify(session, 10);
    if (!state) {
        console.out("Could not connect to remote system, Exiting... !\n\r");
        console.failure("Could not connect to remote system");
        return EXIT_FAILED;
    }
    if (o.role_change) {
        (void)quillan::change_bus_role(session);
        (void)quillan::serve(session);
        return status_of(*state);
    }
    if (o.readout && !o.download) {
        const auto r = quillan::read_out(session, o.file_name, o.start_address, o.length);
        if (!r) {
            say_readout_failure(r.error(), console);
            return EXIT_FAILED;
        }
        return r->application_started ? EXIT_DONE : status_of(*state);
    }
    if (o.download) return run_update(session, *state, *image, o);
    if (o.put_file) return status_of(quillan::put_file(session, o.file_name, o.verify).ok());
    if (o.get_file) return status_of(quillan::get_file(session, o.file_name, o.verify).ok());
    if (o.remove_file) return status_of(quillan::remove_file(session, o.file_name).ok());
    if (o.list_dir) return status_of(quillan::list_dir(session, o.file_name).ok());
    return EXIT_DONE;
}
