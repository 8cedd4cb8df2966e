/*
 * Turns what happens in a run into newline-delimited JSON. The methods that record something build
 * their own fields without the lock, then hand them to write, which adds the common fields and
 * sends out one line under the mutex. Threads share the file handle, the start time and the
 * failure flag. The first write that fails sets the flag, and later lines are dropped. The order,
 * start first and done last, is up to the caller.
 */
#include "report/event_stream.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "report/stdout_stream.h"
#include "quillan/catalogue.h"

namespace {

// Items go through append_json_string, so a quote or stray byte in a name cannot break the array.
// An empty span gives [].
std::string json_array(std::span<const std::string> items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, items[i]);
    }
    return out + "]";
}

// A line's fields as JSON, in their order.
struct FieldJson {
    JsonObject& json;
    const char* key;

    // std::visit picks the overload by the type the field's value holds, which is how a bool comes
    // out as true and not as 1.
    void operator()(uint64_t v) const { json.count(key, v); }
    void operator()(bool v) const { json.flag(key, v); }
    void operator()(std::string_view v) const { json.text(key, v); }
    void operator()(std::span<const std::string> v) const { json.raw(key, json_array(v)); }
};

}  // namespace

std::unique_ptr<EventStream> EventStream::open(const std::string& target, std::string& error)
{
    std::FILE* out = nullptr;
    if (target == "-") {
        out = take_stdout_for_stream();
        if (out == nullptr) error = std::strerror(errno);
    } else {
        // Binary mode keeps the line end a bare "\n" on Windows too; an existing file is emptied.
        out = std::fopen(target.c_str(), "wb");
        if (out == nullptr) error = std::strerror(errno);
    }
    if (out == nullptr) return nullptr;
    // From here the object owns the handle and closes it, also when it is the former standard
    // output.
    return std::make_unique<EventStream>(out);
}

// "t" counts from construction, not from the start line, and the steady clock ignores changes to
// the system time.
EventStream::EventStream(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

EventStream::~EventStream()
{
    if (out_ != nullptr) std::fclose(out_);
}

bool EventStream::failed() const
{
    // write may be setting failed_ on another thread, so even this read takes the lock; that is
    // why the mutex is mutable.
    std::lock_guard lock(mutex_);
    return failed_;
}

void EventStream::write(const char* event, const std::string* port, const JsonObject& fields)
{
    std::lock_guard lock(mutex_);
    // A failed write may have stopped in mid-line, so nothing more is appended to the broken line.
    if (failed_) return;
    // Taken under the lock, so that "t" never goes back from one line to the next.
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start_;
    JsonObject line;
    line.count("v", EVENT_STREAM_VERSION).number("t", t.count());
    if (port != nullptr)
        line.text("port", *port);
    else
        line.null("port");
    // merge does not look for repeated keys, so an event's own fields must not be named v, t, port
    // or event.
    line.text("event", event).merge(fields);
    const std::string text = line.str() + "\n";
    // Each line reaches the reader at once: a wrapper follows the run as it goes.
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) failed_ = true;
}

void EventStream::start(const std::string& operation, const std::vector<std::string>& ports)
{
    write("start", nullptr,
          JsonObject()
              .text("program", "quillan")
              .text("program_version", QUILLAN_VERSION)
              .text("operation", operation)
              .raw("ports", json_array(ports)));
}

void EventStream::event(const std::string& port, const quillan::Event& e)
{
    // The lock is taken anew for each line, so lines of other ports may fall between two lines of
    // the same event.
    quillan::event_lines(e, [&](const char* name, std::span<const quillan::Field> fields) {
        JsonObject json;
        for (const quillan::Field& f : fields) std::visit(FieldJson{json, f.key}, f.value);
        write(name, &port, json);
    });
}

void EventStream::step_failed(const std::string& port, quillan::Failure step)
{
    const quillan::FailureEntry& f = quillan::entry(step);
    write(f.group, &port, JsonObject().text("what", f.name).flag("ok", false));
}

void EventStream::lost(const std::string& port, const std::string& why)
{
    write("lost", &port, JsonObject().text("why", why));
}

void EventStream::port_found(const quillan::PortInfo& p)
{
    JsonObject fields;
    fields.text("path", p.path).text("name", p.name);
    // Empty texts are left out here and below: a reader has to test for the key, not for an empty
    // string.
    if (!p.driver.empty()) fields.text("driver", p.driver);
    fields.flag("usb", p.usb);
    if (p.usb) {
        char id[8];
        // Zero-padded hex, so 0x403 becomes "0403". text copies it into the object, which leaves
        // the buffer free for the product id.
        std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(p.vendor_id));
        fields.text("vid", id);
        std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(p.product_id));
        fields.text("pid", id);
        if (!p.serial.empty()) fields.text("serial", p.serial);
        if (!p.manufacturer.empty()) fields.text("manufacturer", p.manufacturer);
        if (!p.product.empty()) fields.text("product", p.product);
    }
    write("port", &p.path, fields);
}

void EventStream::summary(std::span<const PortOutcome> rows)
{
    std::string list = "[";
    for (const PortOutcome& r : rows) {
        // Before the first row the list holds just the bracket, so a size above 1 means that a
        // comma is due.
        if (list.size() > 1) list += ',';
        list += JsonObject()
                    .text("port", r.port)
                    .text("version_before", r.version_before)
                    .text("version_after", r.version_after)
                    .count("bytes", r.bytes)
                    .number("seconds", r.seconds)
                    .count("retries", r.retries)
                    .integer("status", r.status)
                    .text("message", r.failure)
                    .str();
    }
    write("summary", nullptr, JsonObject().raw("ports", list + "]"));
}

void EventStream::done(int status, const std::optional<std::pair<quillan::Errc, std::string>>& failure,
                       const std::vector<std::string>& records)
{
    JsonObject fields;
    fields.integer("status", status);
    if (failure) fields.text("error", quillan::entry(failure->first).name).text("message", failure->second);
    if (!records.empty()) {
        std::string list = "[";
        for (const std::string& uuid : records) {
            if (list.size() > 1) list += ',';
            append_json_string(list, uuid);
        }
        fields.raw("records", list + "]");
    }
    write("done", nullptr, fields);
}

quillan::Reporter stream_reporter(EventStream& stream, std::string port, quillan::Reporter console)
{
    // The stream is held by reference and must outlive the reporter; port and console are moved
    // in. An empty console is allowed and skipped.
    return [&stream, port = std::move(port), console = std::move(console)](const quillan::Event& e) {
        stream.event(port, e);
        if (console) console(e);
    };
}
