#include "python/src/signals.h"

#include <pybind11/pybind11.h>
#include <signal.h>

#include <atomic>
#include <mutex>

#include "quillan/port.h"
#include "quillan/session.h"

namespace quillan_py {

namespace py = pybind11;
using quillan::Session;

namespace {

// SIGINT while the main thread waits without the GIL: the session in use is
// stopped, so that the wait ends, and Python's own handler is called, so
// that KeyboardInterrupt follows once the GIL is back.
std::atomic<Session*> sigint_session{nullptr};
std::atomic<bool> sigint_seen{false};
struct sigaction python_sigint{};

void on_sigint(int sig)
{
    sigint_seen.store(true);
    if (Session* s = sigint_session.load()) s->interrupt();
    if (!(python_sigint.sa_flags & SA_SIGINFO) && python_sigint.sa_handler != SIG_DFL &&
        python_sigint.sa_handler != SIG_IGN)
        python_sigint.sa_handler(sig);
}

bool on_main_thread()
{
    py::object threading = py::module_::import("threading");
    return threading.attr("get_ident")().equal(threading.attr("main_thread")().attr("ident"));
}

// SIGTERM and SIGHUP, where nothing handles them, end the process: first
// every open port is put back as found, then the signal does what it did.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGHUP};

void on_ending_signal(int sig)
{
    quillan::restore_ports_for_exit();
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    ::raise(sig);  // delivered, with the default action, once this handler returns
}

}  // namespace

SigintGuard::SigintGuard(Session& session)
{
    if (!on_main_thread()) return;
    struct sigaction current{};
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return;
    python_sigint = current;
    sigint_seen.store(false);
    sigint_session.store(&session);
    struct sigaction mine = current;
    mine.sa_handler = on_sigint;
    installed_ = sigaction(SIGINT, &mine, nullptr) == 0;
    if (!installed_) sigint_session.store(nullptr);
}

void SigintGuard::restore()
{
    if (!installed_) return;
    sigaction(SIGINT, &python_sigint, nullptr);
    sigint_session.store(nullptr);
    installed_ = false;
    fired_ = sigint_seen.exchange(false);
}

void guard_ending_signals()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction mine{};
        mine.sa_handler = on_ending_signal;
        sigemptyset(&mine.sa_mask);
        for (int sig : ENDING_SIGNALS) sigaddset(&mine.sa_mask, sig);
        for (int sig : ENDING_SIGNALS) {
            struct sigaction current{};
            if (sigaction(sig, nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
            sigaction(sig, &mine, nullptr);
        }
    });
}

}  // namespace quillan_py
