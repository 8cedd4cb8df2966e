/*
 * Turns the given ports into jobs, runs each job on a thread of its own and merges the outcomes
 * into one exit status. run_ports resolves and checks the names on the calling thread, starts
 * run_job for every job and stays in watch_run until all have finished. The job threads and the
 * watcher share outcome, live and finished under the run's mutex and meet at its condition
 * variable. Once the threads are joined, the outcomes are read without the lock, summarised and,
 * with a ledger, stored.
 */
#include "app/multi_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/console_sink.h"
#include "report/event_stream.h"
#include "report/exit_status.h"
#include "app/live_table.h"
#include "app/options.h"
#include "app/port_lines.h"
#include "app/port_report.h"
#include "app/port_track.h"
#include "app/run_image.h"
#include "app/run_ledger.h"
#include "app/run_selection.h"
#include "app/open_session.h"
#include "app/summary_table.h"
#include "app/console.h"
#include "quillan/port.h"
#include "quillan/ports.h"
#include "quillan/remote.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PortJob {
    std::string given;  // as -p named it
    std::string path;   // what to open; empty when no port could be picked
    std::string file_name;
    PortOutcome outcome;  // guarded by the run's mutex while the thread runs
    // Like outcome, live and finished are written by the job's thread and read by watch_run, both
    // under the run's mutex.
    PortLive live;
    bool finished = false;
    std::unique_ptr<PortLines> console;
    std::optional<BoardRecord> record;  // with a ledger; the job's thread alone fills it in
};

struct MultiRun {
    EventStream* events = nullptr;
    bool recorded = false;  // each board's run is recorded in the ledger
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<PortJob>> jobs;
};


void run_job(PortJob& job, const RunOptions& options, const quillan::Image* image, MultiRun& run)
{
    const Clock::time_point start = Clock::now();
    // Remains the result when no session opens, so a port that could not be picked counts as
    // failed.
    uint8_t status = EXIT_FAILED;
    // A copy, because port_name and file_name differ per board. They point into the job's own
    // strings, which must stay unchanged while the thread runs.
    RunOptions own = options;
    own.port_name = job.path.c_str();
    own.file_name = job.file_name.c_str();
    if (run.recorded) job.record.emplace(own, job.given, image);
    const auto report = [&job, &run](const quillan::Event& e) {
        if (job.record) job.record->seen(e);
        if (run.events) run.events->event(job.path, e);
        {
            std::lock_guard lock(run.mutex);
            track_event(e, job.live, job.outcome);
        }
        // Done after the lock is released: the console was built with run_ports' on_failure, which
        // takes the same non-recursive mutex.
        if (auto why = failure_of(e)) job.console->failure(*why);
        job.console->out(console_text(e));
    };
    {
        std::lock_guard lock(run.mutex);
        job.live.state = "opening";
    }
    if (run.events) job.console->on_step_failed([&job, &run](quillan::Failure step) { run.events->step_failed(job.path, step); });
    std::optional<quillan::Session> session;
    // A vanished device (event::PortLost) ends its own board's run: the call
    // that saw it fails, and the other boards go on.
    if (!job.path.empty()) session = open_session(job.path, own, *job.console, report);
    std::vector<uint8_t> board_id;
    if (session) status = run_operation(*session, own, image, *job.console, job.record ? &board_id : nullptr);
    else job.console->out("Could not init local system, Exiting... !\n\r");
    if (job.record) {
        job.record->identity(session ? board_id : std::vector<uint8_t>());
        std::string failure;
        {
            std::lock_guard lock(run.mutex);
            failure = job.outcome.failure;
        }
        job.record->finish(status, session ? session->figures() : quillan::LinkFigures{}, job.console->error_seen(),
                           failure);
    }
    session.reset();  // the port's settings put back before the board counts as done
    job.console->finish();
    {
        // Status, time and finished change under one lock, so the watcher cannot see a finished
        // board with an old status.
        std::lock_guard lock(run.mutex);
        job.outcome.status = status;
        job.outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        job.live.state = status == EXIT_FAILED ? "FAILED" : "done";
        job.finished = true;
    }
    run.changed.notify_all();
}

// Until every board is done: the table redrawn about four times a second,
// or the ports' held lines handed over when they are due.
void watch_run(MultiRun& run, LineMux& mux, std::optional<LiveTable> table)
{
    // Reads the finished flags, so the mutex must be held; wait_until calls it that way.
    const auto all_finished = [&run] {
        return std::all_of(run.jobs.begin(), run.jobs.end(), [](const auto& job) { return job->finished; });
    };
    for (bool done = false; !done;) {
        Clock::time_point wake = Clock::now() + (table ? std::chrono::milliseconds(250) : ConsoleBatch::every);
        if (!table) wake = std::min(wake, mux.due().value_or(wake));
        std::vector<TableRow> rows;
        {
            std::unique_lock lock(run.mutex);
            // One board's finish wakes the wait but does not end it while others run, so the table
            // keeps its quarter-second pace. When the last one finishes, done becomes true and the
            // rest of the body still runs, which draws the table once more with the final states.
            done = run.changed.wait_until(lock, wake, all_finished);
            if (table)
                for (const auto& job : run.jobs)
                    rows.push_back({job->outcome.port, job->live.state, job->live.bytes_done, job->live.bytes_total,
                                    block_rate(job->live), job->outcome.retries, job->finished,
                                    job->finished && job->outcome.status == EXIT_FAILED});
        }
        if (!table) {
            mux.hand_over_due();
            continue;
        }
        // The rows are copies, so a slow terminal does not keep the run's mutex from the board
        // threads.
        const std::string text = table->frame(mux.take_held(), rows);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
}

}  // namespace

std::string port_file_suffix(const std::string& port)
{
    if (!quillan::is_remote_port(port)) return port;
    // HOST_PORT: a name a file may carry on every platform.
    std::string suffix;
    for (const char c : port.substr(port.find("://") + 3)) {
        if (c == '[' || c == ']') continue;
        suffix += c == ':' ? '_' : c;
    }
    return suffix;
}

std::string port_base_name(const std::string& path)
{
    // Both separators count: /dev/ttyUSB0 is cut after index 4 and gives ttyUSB0, while COM12 has
    // neither and is returned whole.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

uint8_t run_ports(const RunOptions& options, const quillan::Image* image, EventStream* events, RunLedger* ledger,
                  std::vector<std::string>& recorded)
{
    TerminalSize terminal;
    const bool table = output_terminal(terminal);
    LineMux mux(table);
    MultiRun run;
    run.events = events;
    run.recorded = ledger != nullptr;

    std::vector<quillan::PortInfo> present;
    if (std::any_of(options.ports.begin(), options.ports.end(),
                    [](const std::string& p) { return quillan::is_port_selector(p); }))
        present = quillan::list_ports();

    for (const std::string& given : options.ports) {
        auto job = std::make_unique<PortJob>();
        PortJob& j = *job;
        j.given = given;
        j.outcome.port = given;
        const auto on_failure = [&j, &run](std::string_view why) {
            std::lock_guard lock(run.mutex);
            // The first reason is kept, so a later failure of the same port does not replace it in
            // the summary.
            if (j.outcome.failure.empty()) j.outcome.failure = why;
        };
        std::string open_name = given;
        // A remote port is named as given; a local one by its device.
        const bool remote = quillan::is_remote_port(given);
        std::string device = remote ? given : quillan::port_device_path(given);
        if (quillan::is_port_selector(given)) {
            // Named by the selector until it is resolved.
            PortLines picking(mux, "[" + given + "] ", on_failure);
            // An empty open_name marks a port that is not to be opened. Its job is queued all the
            // same, so run_job gives it a failed status and it has its place in the summary.
            open_name = select_port(given.c_str(), present, device, picking) ? device : "";
            picking.finish();
        }
        if (!open_name.empty()) j.outcome.port = remote ? given : port_base_name(device);
        j.console = std::make_unique<PortLines>(mux, "[" + j.outcome.port + "] ", on_failure);
        for (const auto& other : run.jobs) {
            // Two spellings can lead to one device, such as a usb: selector and /dev/ttyUSB0; the
            // later one is refused. The short names are compared, since they also label the
            // console lines and end the read-out file names.
            if (open_name.empty() || other->outcome.port != j.outcome.port) continue;
            const std::string why = "Port " + device + " has the same name as " + other->given;
            j.console->err(why + "\n");
            j.console->failure(why);
            open_name.clear();
        }
        j.path = open_name;
        // A read-out writes one file per port.
        j.file_name = options.read_memory ? std::string(options.file_name) + "." + port_file_suffix(j.outcome.port)
                                     : options.file_name;
        run.jobs.push_back(std::move(job));
    }

    std::vector<std::thread> threads;
    // std::thread copies its arguments, hence the references. Each job is held by pointer and the
    // list no longer grows, so they stay valid until the join.
    for (const auto& job : run.jobs) threads.emplace_back(run_job, std::ref(*job), std::cref(options), image, std::ref(run));
    watch_run(run, mux, table ? std::optional<LiveTable>(terminal) : std::nullopt);
    // watch_run can return while the last thread is still leaving run_job, so the join must come
    // before the unlocked reads below.
    for (std::thread& t : threads) t.join();
    mux.hand_over();

    std::vector<PortOutcome> outcomes;
    std::vector<uint8_t> statuses;
    for (const auto& job : run.jobs) {
        outcomes.push_back(job->outcome);
        statuses.push_back(job->outcome.status);
    }
    if (events) events->summary(outcomes);
    const std::string summary = summary_text(outcomes, options.read_memory, image ? image_line(options, *image) : "");
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    uint8_t status = combined_status(statuses);
    if (ledger) {
        std::vector<BoardRecord> records;
        for (const auto& job : run.jobs)
            if (job->record) records.push_back(std::move(*job->record));
        // What the ledger returns replaces the combined status as the run's exit status.
        status = ledger->store(records, status);
        for (const BoardRecord& r : records) recorded.push_back(r.record.uuid);
    }
    std::printf("exit done \n\r");
    return status;
}
