#include "app/run_selection.h"

#include <cstdio>
#include <optional>

#include "app/console_out.h"
#include "app/exit_status.h"
#include "app/options.h"
#include "host/console.h"
#include "quillan/board.h"
#include "quillan/files.h"

namespace {

using quillan::BoardState;
using quillan::Errc;
using quillan::event::Note;
using quillan::event::Notice;

uint8_t status_of(BoardState state) { return static_cast<uint8_t>(state); }

// Checked before the first request, so that a bad image leaves the board
// untouched. A file that cannot be opened or read passes here: the update
// says so where it would open it.
bool image_acceptable(const quillan::Session& session, const quillan::Result<quillan::Image>& image,
                      ConsoleOut& console)
{
    if (image) return true;
    const quillan::Error& e = image.error();
    if (e.code == Errc::image_refused || e.code == Errc::image_too_large || e.code == Errc::file_read_failed)
        console.error(e);
    if (e.code == Errc::image_refused) {
        console.out(formatted("%s\n\r", e.message.c_str()));
        console.failure(e.message);
        return false;
    }
    if (e.code == Errc::image_too_large) {
        console.out(formatted("\n%s\n", e.message.c_str()));
        console.failure(e.message);
        return false;
    }
    if (e.code == Errc::file_read_failed) {
        session.report(Notice{Note::image_read_failed});
        return false;
    }
    return true;
}

// The operation's status; its error, if any, goes to the console.
uint8_t status_of(const quillan::Result<void>& done, ConsoleOut& console)
{
    if (done) return EXIT_DONE;
    console.error(done.error());
    return EXIT_FAILED;
}

uint8_t run_update(quillan::Session& session, BoardState state, const quillan::Result<quillan::Image>& image,
                   const RunOptions& o, ConsoleOut& console)
{
    session.report(quillan::event::LocalFileOpening{o.file_name, quillan::event::FileAccess::read});
    if (!image && image.error().code == Errc::file_open_failed) {
        session.report(Notice{Note::local_file_open_failed});
        console.error(image.error());
        return EXIT_FAILED;
    }
    session.report(Notice{Note::local_file_opened});
    const auto done = quillan::update(session, state, *image, {o.verify});
    if (!done) console.error(done.error());
    return done ? status_of(*done) : EXIT_FAILED;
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

uint8_t select_run(quillan::Session& session, const RunOptions& o, ConsoleOut& console)
{
    if (o.serve) {
        serve_until_q(session);
        return EXIT_DONE;
    }
    // The image is read once, before the version query.
    std::optional<quillan::Result<quillan::Image>> image;
    if (o.download && !o.role_change) {
        image.emplace(quillan::load_image(o.file_name));
        if (!image_acceptable(session, *image, console)) return EXIT_FAILED;
    }
    const auto state = quillan::identify(session, 10);
    if (!state) {
        console.error(state.error());
        console.out("Could not connect to remote system, Exiting... !\n\r");
        console.failure("Could not connect to remote system");
        return EXIT_FAILED;
    }
    if (o.role_change) {
        (void)quillan::change_bus_role(session);
        serve_until_q(session);
        return status_of(*state);
    }
    if (o.readout && !o.download) {
        const auto r = quillan::read_out(session, o.file_name, o.start_address, o.length);
        if (!r) {
            console.error(r.error());
            return EXIT_FAILED;
        }
        return r->application_started ? EXIT_DONE : status_of(*state);
    }
    if (o.download) return run_update(session, *state, *image, o, console);
    if (o.put_file) return status_of(quillan::put_file(session, o.file_name, o.verify), console);
    if (o.get_file) return status_of(quillan::get_file(session, o.file_name, o.verify), console);
    if (o.remove_file) return status_of(quillan::remove_file(session, o.file_name), console);
    if (o.list_dir) {
        const auto listed = quillan::list_dir(session, o.file_name);
        if (listed) return EXIT_DONE;
        console.error(listed.error());
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}
