/*
 * Reads the board out, then starts the application, passing each failed step to show as it
 * happens.
 */
#include "report/readout_run.h"

#include "quillan/board.h"

ReadoutRun read_out_and_start(quillan::Session& session, const std::function<quillan::Result<void>()>& read_out,
                              const std::function<void(const quillan::Error&)>& show)
{
    auto read = read_out();
    if (!read && read.error().code == quillan::Errc::file_open_failed) return {std::move(read)};
    if (read)
        session.report(quillan::event::Notice{quillan::event::Note::readout_finished});
    else
        show(quillan::failed_at(quillan::Failure::readout_failed, read.error()));
    const auto started = quillan::run_application(session);
    if (!started) show(started.error());
    if (read) return {std::move(read), started.ok()};
    quillan::Error shown = read.error();
    // show has already had these steps; clearing them keeps the caller from showing them twice.
    shown.steps.clear();
    return {std::move(shown), started.ok()};
}
