// quillan.Ledger, and the record a session call leaves in it when it is given
// one (ledger=): made as the command line makes it, stored before the call's
// result or exception leaves.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include "python/src/session.h"
#include "quillan/ledger.h"

namespace quillan_py {

namespace py = pybind11;

// What a call records beside its outcome.
struct CallFacts {
    const char* operation = "";
    std::string options = {};  // a JSON object
    const quillan::Image* image = nullptr;
    std::string image_name = {};
    std::string image_format = {};
    std::string output = {};  // a file the call wrote, digested once it has
};

#if QUILLAN_WITH_LEDGER

class PyLedger {
public:
    PyLedger(const std::string& where, const std::string& spool);
    quillan::Ledger& ledger() { return ledger_; }

    py::list list(const std::string& board_id, const std::string& image_sha256, const std::string& station,
                  std::optional<int64_t> since_ms, std::optional<int64_t> until_ms, bool failed);
    py::object find(const std::string& uuid);
    py::list verify();
    size_t sync();

private:
    quillan::Ledger ledger_;
};

// A record as a dict of its columns.
py::dict record_dict(const quillan::LedgerRecord& r);

// One call's record, begun before the call and stored when it has ended.
class CallRecord {
public:
    // `image` sent as `image_name` (empty: bytes) in `image_format`.
    CallRecord(PySession& session, PyLedger& ledger, const char* operation, std::string options,
               const quillan::Image* image, const std::string& image_name, const std::string& image_format);
    // Stores the record of a call that returned; raises when it could be
    // stored nowhere (a board without its record counts as not done).
    void succeeded(const std::string& output_path);
    // Stores the record of a call that raised; the call's exception stands.
    void failed(const py::error_already_set& raised);

private:
    void end();
    quillan::Result<quillan::Recorded> store();
    PySession& session_;
    PyLedger& ledger_;
    quillan::LedgerRecord record_;
    quillan::LinkFigures before_;
};

// Runs `call` and, with a ledger, records it.
template <class Call>
auto recorded(PySession& session, const py::object& ledger, CallFacts facts, Call&& call) -> decltype(call())
{
    if (ledger.is_none()) return call();
    const std::string output = facts.output;
    CallRecord record(session, ledger.cast<PyLedger&>(), facts.operation, std::move(facts.options), facts.image,
                      facts.image_name, facts.image_format);
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            record.succeeded(output);
        } else {
            auto result = call();
            record.succeeded(output);
            return result;
        }
    } catch (py::error_already_set& raised) {
        record.failed(raised);
        throw;
    }
}

#endif

}  // namespace quillan_py
