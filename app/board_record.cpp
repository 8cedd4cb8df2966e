/*
 * Builds one ledger record in stages: the constructor stores what was asked, the port and the
 * image, seen() and identity() take in what the board shows, and finish() adds the end time,
 * versions and outcome. Versions gather in versions_ and reach the record only in finish(), so it
 * has to come after the last seen(). The image is kept as a plain pointer and has to live as long
 * as anything reads it through this object.
 */
#include "app/board_record.h"

#include <chrono>
#include <string_view>

#include "app/console_out.h"
#include "app/options.h"
#include "app/port_track.h"
#include "app/startup.h"
#include "report/exit_status.h"
#include "report/json_object.h"
#include "quillan/catalogue.h"
#include "quillan/ports.h"
#include "quillan/remote.h"

namespace {

// The event stream's name of the operation, where it is one the ledger records.
const char* recorded_operation(const RunOptions& o)
{
    // The result is the literal from the list, not the operation's own name, so the pointer stays
    // valid for the whole program.
    const std::string_view name = operation_name(o);
    for (const char* kept : {"update", "readout", "put", "get", "remove", "list"})
        if (name == kept) return kept;
    return nullptr;
}

// Not the ledger's own clock: a build without the ledger still fills records in.
int64_t utc_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool is_recorded_run(const RunOptions& options) { return recorded_operation(options) != nullptr; }

BoardRecord::BoardRecord(const RunOptions& o, const std::string& port, const quillan::Image* image_sent)
    : image(image_sent)
{
    record.started_ms = utc_ms();
    // An operation outside the list becomes an empty text, since a null pointer cannot be assigned
    // to a string.
    record.operation = recorded_operation(o) ? recorded_operation(o) : "";
    JsonObject options;
    options.count("baud", o.baud);
    if (o.update || o.put_file || o.get_file) options.flag("verify", o.verify);
    if (o.read_memory) options.count("address", o.start_address).count("length", o.length);
    if (o.put_file || o.get_file || o.remove_file || o.list_dir) options.text("file", o.file_name);
    if (o.no_bus_timeout) options.flag("no_timeout", true);
    record.options = options.str();
    record.quillan_version = QUILLAN_VERSION;
    record.port = port;
    // A remote port is not looked up among this machine's ports, so its USB fields stay unset.
    if (!quillan::is_remote_port(port)) {
        for (const quillan::PortInfo& p : quillan::list_ports()) {
            // The port may be given by path or by name; a match that is not a USB device is passed
            // over.
            if ((p.path != port && p.name != port) || !p.usb) continue;
            record.usb_id = formatted("%04x:%04x", static_cast<unsigned>(p.vendor_id), static_cast<unsigned>(p.product_id));
            record.usb_serial = p.serial;
        }
    }
    if (image) {
        record.image_name = o.file_name;
        record.image_format = quillan::image_format_name(quillan::image_format_of(o.file_name));
        record.image_start = quillan::app_start;
        // The end is one past the last byte: start plus size.
        record.image_end = quillan::app_start + static_cast<int64_t>(image->bytes.size());
        record.image_size = static_cast<int64_t>(image->bytes.size());
        record.image_crc32 = quillan::image_crc32(*image);
    }
    if (o.read_memory || o.get_file) output_path = o.file_name;
}

void BoardRecord::seen(const quillan::Event& e)
{
    // track_event() wants a live state as well; this one is dropped after the call and only
    // versions_ carries over to the next event.
    PortLive live;
    track_event(e, live, versions_);
}

void BoardRecord::identity(const std::vector<uint8_t>& bytes)
{
    // Cleared first, so that a second call replaces the identity. The bytes 0a ff become "0aff".
    record.board_id.clear();
    for (const uint8_t b : bytes) appendf(record.board_id, "%02x", static_cast<unsigned>(b));
}

void BoardRecord::finish(uint8_t status, const quillan::LinkFigures& link, const std::optional<quillan::Error>& error,
                         const std::string& message)
{
    record.ended_ms = utc_ms();
    record.duration_ms = record.ended_ms - record.started_ms;
    record.version_before = versions_.version_before;
    record.version_after = versions_.version_after;
    record.status = status;
    record.link = link;
    if (error) {
        // The catalogue's names are stored, not the numeric codes, and the steps keep the order
        // they have in the error.
        record.error = quillan::entry(error->code).name;
        for (const quillan::Failure step : error->steps) record.steps.push_back(quillan::entry(step).name);
    }
    record.message = message;
    // Nothing to digest where nothing was written.
    if (status == EXIT_FAILED) output_path.clear();
}
