/*
 * Gives Python a ledger to query and builds the record of one session call. Queries copy the
 * library's results into dicts and lists, and raise when the ledger itself fails. A CallRecord is
 * made before the call and takes the start time, port, image facts and link counters; afterwards
 * succeeded or failed completes it through end and keeps it through store. The versions come from
 * the session, which clears them when a call starts, so a record must be ended before the next
 * call on that session.
 */
#include "python/src/ledger.h"

#include <chrono>
#include <cstdlib>

#include "python/src/errors.h"

namespace quillan_py {

namespace {

// An absent value becomes None, which keeps it apart from an empty string. Text is decoded with
// "replace", so bytes that are not UTF-8 turn into replacement characters and do not make the
// whole record unreadable.
py::object value_of(const quillan::LedgerField& f)
{
    if (!f.value) return py::none();
    if (f.number) return py::int_(std::strtoll(f.value->c_str(), nullptr, 10));
    return py::bytes(*f.value).attr("decode")("utf-8", "replace");
}

// The counters are unsigned, and a session closed by its call reports default figures, which can
// be below the earlier ones. With 120 before and 0 now the result is 0, where a plain subtraction
// would wrap to a huge number.
uint64_t since(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

// The ledger is opened inside the initializer, so a failure raises before the object exists and no
// PyLedger ever holds an unopened ledger.
PyLedger::PyLedger(const std::string& where, const std::string& spool)
    : ledger_([&] {
          auto opened = quillan::Ledger::open(where, {.spool = spool});
          if (!opened) raise(opened.error(), sentence(opened.error().message));
          return std::move(opened).value();
      }())
{
}

py::dict record_dict(const quillan::LedgerRecord& r)
{
    py::dict d;
    for (const quillan::LedgerField& f : quillan::ledger_fields(r)) d[f.name] = value_of(f);
    return d;
}

py::list PyLedger::list(const std::string& board_id, const std::string& image_sha256, const std::string& station,
                        std::optional<int64_t> since_ms, std::optional<int64_t> until_ms, bool failed)
{
    // The filter is filled by position, so the order of these values must follow the order of its
    // fields. A search that matches nothing gives an empty list, not an error.
    const auto found = ledger_.list({board_id, image_sha256, station, since_ms, until_ms, failed});
    if (!found) raise(found.error(), sentence(found.error().message));
    py::list out;
    for (const quillan::LedgerRecord& r : *found) out.append(record_dict(r));
    return out;
}

py::object PyLedger::find(const std::string& uuid)
{
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether a record was there. A failed lookup raises, an unknown uuid gives None, and the
    // record itself needs both dereferenced.
    const auto found = ledger_.find(uuid);
    if (!found) raise(found.error(), sentence(found.error().message));
    if (!*found) return py::none();
    return record_dict(**found);
}

// Breaks in the chain are data, not exceptions: only a check that could not be carried out raises,
// and an empty list means none was found.
py::list PyLedger::verify()
{
    const auto breaks = ledger_.verify();
    if (!breaks) raise(breaks.error(), sentence(breaks.error().message));
    py::list out;
    for (const quillan::ChainBreak& b : *breaks) {
        py::dict d;
        d["station"] = b.station;
        // Both branches are cast to py::object because the conditional needs one common type.
        d["uuid"] = b.uuid.empty() ? py::object(py::none()) : py::object(py::str(b.uuid));
        d["seq"] = b.seq;
        d["what"] = b.what;
        out.append(d);
    }
    return out;
}

size_t PyLedger::sync()
{
    const auto sent = ledger_.sync();
    if (!sent) raise(sent.error(), sentence(sent.error().message));
    return *sent;
}

// The counters are copied in the initializer list, before the call can move them, so that end can
// take the difference.
CallRecord::CallRecord(PySession& session, PyLedger& ledger, const char* operation, std::string options,
                       const quillan::Image* image, const std::string& image_name, const std::string& image_format)
    : session_(session), ledger_(ledger), before_(session.figures())
{
    record_.started_ms = quillan::utc_now_ms();
    record_.operation = operation;
    record_.options = std::move(options);
    record_.quillan_version = QUILLAN_VERSION;
    record_.port = session.path();
    // The USB fields are filled only when a listed port has exactly the session's path and is a
    // USB one; otherwise they stay as they were. Ids 0x12 and 0xab give "0012:00ab".
    for (const quillan::PortInfo& p : quillan::list_ports()) {
        if (p.path != record_.port || !p.usb) continue;
        char id[16];
        std::snprintf(id, sizeof id, "%04x:%04x", static_cast<unsigned>(p.vendor_id), static_cast<unsigned>(p.product_id));
        record_.usb_id = id;
        record_.usb_serial = p.serial;
    }
    if (image) {
        record_.image_name = image_name;
        record_.image_format = image_format.empty() ? "raw" : image_format;
        record_.image_start = quillan::app_start;
        // The end is exclusive: an image of 4096 bytes ends at app_start + 4096, one past its last
        // byte.
        record_.image_end = quillan::app_start + static_cast<int64_t>(image->bytes.size());
        record_.image_size = static_cast<int64_t>(image->bytes.size());
        record_.image_sha256 = quillan::sha256_of(image->bytes);
        record_.image_crc32 = quillan::image_crc32(*image);
    }
}

// Runs first in both outcomes, so that the time spent digesting and storing is not counted in the
// duration.
void CallRecord::end()
{
    record_.ended_ms = quillan::utc_now_ms();
    record_.duration_ms = record_.ended_ms - record_.started_ms;
    record_.version_before = session_.first_version();
    record_.version_after = session_.last_version();
    const quillan::LinkFigures now = session_.figures();
    // Filled by position, so these differences must stay in the order of the link's fields.
    record_.link = {since(now.requests, before_.requests),       since(now.retries, before_.retries),
                    since(now.fences, before_.fences),           since(now.foreign_replies, before_.foreign_replies),
                    since(now.bad_frames, before_.bad_frames),   since(now.bytes_out, before_.bytes_out),
                    since(now.bytes_in, before_.bytes_in)};
}

// A record that reached only the spool still counts as kept, and the caller gets a RuntimeWarning
// with the reason. A record kept nowhere comes back as an error, which succeeded and failed treat
// differently.
quillan::Result<quillan::Recorded> CallRecord::store()
{
    auto kept = ledger_.ledger().record(record_);
    if (kept && kept->spooled) {
        py::module_::import("warnings")
            .attr("warn")("the ledger " + ledger_.ledger().where() + " could not take the record (" + kept->why +
                              "); it waits in " + ledger_.ledger().spool_path() + " for the next call or sync()",
                          py::module_::import("builtins").attr("RuntimeWarning"));
    }
    return kept;
}

void CallRecord::succeeded(const std::string& output_path)
{
    end();
    record_.status = 0;
    // The digest is taken after the call, when the output file has been written. If the file
    // cannot be digested, the field is left alone and the call still counts as succeeded.
    if (!output_path.empty())
        if (auto digest = quillan::sha256_of_file(output_path)) record_.output_sha256 = *digest;
    if (auto kept = store(); !kept)
        raise(kept.error(), "The call succeeded, and its record was lost: " + kept.error().message + ".");
}

void CallRecord::failed(const py::error_already_set& raised)
{
    end();
    record_.status = 3;
    const py::object value = raised.value();
    // Exceptions from quillan.errors carry a code, which is recorded. Others, such as a
    // KeyboardInterrupt, have none and are recorded under their class name.
    record_.error = py::hasattr(value, "code") ? py::str(value.attr("code")).cast<std::string>()
                                               : py::str(value.get_type().attr("__name__")).cast<std::string>();
    if (py::hasattr(value, "steps"))
        for (const py::handle step : value.attr("steps")) record_.steps.push_back(py::str(step).cast<std::string>());
    record_.message = py::str(value).cast<std::string>();
    (void)store();  // the call's own exception says it failed
}

}  // namespace quillan_py
