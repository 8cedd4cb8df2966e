// quillan._core's session: one port and the calls on it, each run without
// the GIL; close() from another thread, Ctrl-C or a progress callable that
// raises ends the call in progress.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python/src/errors.h"
#include "python/src/signals.h"
#include "quillan/quillan.h"

namespace quillan_py {

using namespace quillan;

// What a call works on, for the sentence of its error.
enum class Peer : uint8_t { board, station };

class PySession {
public:
    PySession(const std::string& name, uint32_t baud);
    PySession(const PySession&) = delete;
    PySession& operator=(const PySession&) = delete;

    // During a call the port is stopped, and the call ends with an error and
    // closes the session; from another thread, close waits for that.
    void close()
    {
        bool during_call = false;
        {
            std::lock_guard lock(mutex_);
            during_call = busy_;
            if (busy_) closing_ = true;
        }
        if (!during_call) {
            session_.reset();
            return;
        }
        session_->interrupt();
        if (std::this_thread::get_id() == caller_) return;  // a progress callable: the call unwinds
        py::gil_scoped_release unlocked;
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !busy_; });
    }
    bool closed() const { return !session_ || closing_; }
    const std::string& path() const { return path_; }
    std::string settings() const
    {
        const Transport& t = open_session().transport();
        return settings_text(t.rate(), t.settings());
    }

    py::tuple identify(int tries, py::object progress);

    py::tuple update(const Image& image, bool verify, int tries, py::object progress);

    // The module has checked that [address, address + length) lies below 2^32.
    py::bytes read_memory(uint32_t address, uint32_t length, py::object progress);

    void put(const std::string& local, const std::string& remote, bool verify, py::object progress);
    void get(const std::string& remote, const std::string& local, bool verify, py::object progress);
    void remove(const std::string& remote, py::object progress);
    std::vector<std::string> list(const std::string& path, py::object progress);
    // Serves the folder (empty: the working folder) until stop() is true
    // (asked while the line is quiet, at least every 50 ms), the port is
    // lost or Ctrl-C comes.
    void serve(const std::string& folder, py::object stop, py::object progress);
    void role_change(py::object progress);

    // What the last call saw, for its ledger record.
    const std::string& first_version() const { return first_version_; }
    const std::string& last_version() const { return seen_.text; }
    LinkFigures figures() const { return session_ ? session_->figures() : LinkFigures{}; }
    uint32_t rate() const { return session_ ? session_->transport().rate() : 0; }

private:
    Session& open_session() const
    {
        if (!session_ || closing_) raise("Error", "The session is closed.", "closed");
        return const_cast<Session&>(*session_);
    }

    // Runs one operation without the GIL. A progress callable that raises,
    // Ctrl-C, or close() stops the port: the operation ends, the port is
    // closed and the exception raised.
    template <class Op>
    void call(py::object progress, Op&& op)
    {
        Session& s = open_session();
        {
            std::lock_guard lock(mutex_);
            if (busy_) raise("Error", "The session is in use by another thread.", "busy");
            busy_ = true;
        }
        caller_ = std::this_thread::get_id();
        progress_ = std::move(progress);
        seen_ = {};
        first_version_.clear();
        found_ = false;
        pending_.reset();
        SigintGuard guard(s);
        {
            py::gil_scoped_release unlocked;
            op(s);
        }
        guard.restore();
        progress_ = py::none();
        caller_ = {};
        if (closing_ || pending_ || guard.fired()) session_.reset();
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
        if (closing_) {
            pending_.reset();
            raise("Error", "The session was closed during the call.", "closed");
        }
        if (pending_) {
            std::unique_ptr<py::error_already_set> e = std::move(pending_);
            e->restore();
            throw py::error_already_set();
        }
        if (guard.fired()) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            raise("Error", "The call was interrupted.", "interrupted");
        }
    }

    // The session's sink, on the thread of the operation (without the GIL).
    void report(const Event& e);

    [[noreturn]] void raise_identify_failure(const Error& e);

    [[noreturn]] void raise_failure(const Error& e, Peer peer, const std::string& name = {});



    std::optional<Session> session_;
    std::string path_;
    py::object progress_ = py::none();
    event::VersionSeen seen_{};  // the last version reply
    std::string first_version_;  // the call's first version reply
    bool found_ = false;         // the serving station announced the file it sends
    std::unique_ptr<py::error_already_set> pending_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;                 // under mutex_
    std::atomic<bool> closing_{false};  // close() came during the call
    std::thread::id caller_{};          // the thread of the call in progress
};

}  // namespace quillan_py
