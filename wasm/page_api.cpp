// What the page calls: the library's image readers, firmware update and
// memory read-out over the browser's serial port, each run reporting the
// event stream's lines to the page. Calls that talk to the board are awaited
// from JavaScript (ccall with async), one at a time.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "report/event_stream.h"
#include "report/exit_status.h"
#include "report/readout_run.h"
#include "wasm/web_serial.h"
#include "quillan/board.h"
#include "quillan/image.h"
#include "quillan/session.h"

EM_JS(void, page_event_line, (const char* line, int size), {
    if (Module.onEventLine) Module.onEventLine(UTF8ToString(line, size));
});

namespace {

// Fewer than the command line's ten: a page's user waits for its answer.
constexpr int IDENTIFY_TRIES = 3;

std::optional<quillan::Image> loaded;
std::string last_error;
std::vector<uint8_t> readout_bytes;

// The event stream into memory; each new line goes to the page as it comes.
class PageStream {
public:
    PageStream() : out_(open_memstream(&text_, &size_)), stream_(out_) {}
    ~PageStream() { std::free(text_); }  // the stream closed the memstream
    EventStream& stream() { return stream_; }
    void forward()
    {
        std::fflush(out_);
        if (size_ > sent_) page_event_line(text_ + sent_, static_cast<int>(size_ - sent_));
        sent_ = size_;
    }

private:
    char* text_ = nullptr;
    size_t size_ = 0;
    size_t sent_ = 0;
    std::FILE* out_;
    EventStream stream_;
};

int fail(const quillan::Error& e)
{
    last_error = e.message;
    return static_cast<int>(e.code);
}

// What went wrong in a run, in words for the page's user.
struct RunTrace {
    bool answered = false;          // the board answered its version query
    bool lost_told = false;         // the session told event::PortLost, and the stream has its line
    bool verify_failed = false;
    uint32_t verify_address = 0;
};

std::string hex32(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(v));
    return text;
}

int fail_run(const quillan::Error& e, const RunTrace& trace, uint32_t rate)
{
    using quillan::Errc;
    std::string words = e.message;
    if (e.code == Errc::no_reply && !trace.answered)
        words = "The board is silent: no reply to the version query within its time-out (is it powered, "
                "on this port, at " + std::to_string(rate) + " baud?).";
    else if (e.code == Errc::no_reply)
        words = "The board stopped answering (" + e.message + "); the update did not finish.";
    else if (e.code == Errc::verify_mismatch)
        words = "Verify failed: the block at " + hex32(trace.verify_address) +
                " reads back different from the image. The update stopped there and the new firmware was not started.";
    else if (e.code == Errc::port_lost)
        words = e.message + ". The run ended; connect again to go on.";
    last_error = words;
    return static_cast<int>(e.code);
}

// One run on the page's port: a session at `rate`, the board identified,
// then `operation`; the event stream from its start to its status.
template <class Operation>
int run_on_port(const char* port_name, const char* what, uint32_t rate, Operation operation)
{
    PageStream page;
    const std::string port = port_name;
    page.stream().start(what, {port});
    page.forward();
    auto finish = [&](int code, const quillan::Error* error = nullptr) {
        if (error)
            page.stream().done(EXIT_FAILED, std::make_pair(error->code, error->message));
        else
            page.stream().done(EXIT_DONE);
        page.forward();
        return code;
    };
    RunTrace trace;
    const auto show_steps = [&](const quillan::Error& e) {
        for (const quillan::Failure step : e.steps) page.stream().step_failed(port, step);
        page.forward();
    };
    auto failed = [&](const quillan::Error& e) {
        show_steps(e);
        // A port lost before the session was made has had no event to give its line.
        if (e.code == quillan::Errc::port_lost && !trace.lost_told) page.stream().lost(port, e.reason);
        const int code = fail_run(e, trace, rate);
        return finish(code, &e);
    };
    auto transport = std::make_unique<WebSerialTransport>(port);
    if (auto configured = transport->configure(rate); !configured) return failed(configured.error());
    quillan::Session session(std::move(transport), [&](const quillan::Event& e) {
        if (std::holds_alternative<quillan::event::VersionSeen>(e)) trace.answered = true;
        if (std::holds_alternative<quillan::event::PortLost>(e)) trace.lost_told = true;
        if (const auto* v = std::get_if<quillan::event::Verify>(&e); v && v->phase == quillan::event::VerifyPhase::failed) {
            trace.verify_failed = true;
            trace.verify_address = v->address;
        }
        page.stream().event(port, e);
        page.forward();
    });
    const auto state = quillan::identify(session, {.tries = IDENTIFY_TRIES});
    if (!state) return failed(state.error());
    const quillan::Result<void> done = operation(session, *state, show_steps);
    return done ? finish(0) : failed(done.error());
}

}  // namespace

extern "C" {

// The message of the last call that failed.
EMSCRIPTEN_KEEPALIVE const char* qw_error() { return last_error.c_str(); }

// Reads an image file the page was given, by its name's format: 0 or the
// error's code (quillan::Errc); the image is kept for the next update.
EMSCRIPTEN_KEEPALIVE int qw_load_image(const char* name, const uint8_t* bytes, uint32_t size)
{
    loaded.reset();
    // The same reader as the command line's, so the same refusals, naming
    // the file by its base name.
    std::string base = name;
    if (const size_t slash = base.find_last_of("/\\"); slash != std::string::npos) base = base.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") base = "image";
    auto image = quillan::load_image(std::span<const uint8_t>(bytes, size), quillan::image_format_of(base), base);
    if (!image) return fail(image.error());
    loaded = std::move(*image);
    return 0;
}

// Bytes of the loaded image from the application start on.
EMSCRIPTEN_KEEPALIVE uint32_t qw_image_size() { return loaded ? static_cast<uint32_t>(loaded->bytes.size()) : 0; }

// Updates the board on the page's port with the loaded image.
EMSCRIPTEN_KEEPALIVE int qw_update(const char* port, uint32_t rate, int verify)
{
    if (!loaded) return fail(quillan::make_error(quillan::Errc::invalid_argument, "no image loaded"));
    return run_on_port(port, "update", rate, [verify](quillan::Session& s, quillan::BoardState state, const auto&) {
        const auto r = quillan::update(s, state, *loaded, {.verify = verify != 0});
        return r ? quillan::Result<void>{} : quillan::Result<void>{r.error()};
    });
}

// Reads `length` bytes of board memory from `address` on (whole blocks);
// the bytes read stay for qw_readout_data.
EMSCRIPTEN_KEEPALIVE int qw_read_out(const char* port, uint32_t rate, uint32_t address, uint32_t length)
{
    readout_bytes.clear();
    // Blocks read before a failure are kept, as the command line keeps them in its file.
    const auto into_memory = [address, length](quillan::Session& s) {
        return quillan::read_out(s, address, length, [length](std::span<const uint8_t, quillan::block_size> block) {
            const size_t take = std::min<size_t>(block.size(), length - readout_bytes.size());
            readout_bytes.insert(readout_bytes.end(), block.begin(), block.begin() + static_cast<long>(take));
            return quillan::Result<void>{};
        });
    };
    return run_on_port(port, "read", rate, [&](quillan::Session& s, quillan::BoardState, const auto& show_steps) {
        return read_out_and_start(s, [&] { return into_memory(s); }, show_steps).read;
    });
}

EMSCRIPTEN_KEEPALIVE const uint8_t* qw_readout_data() { return readout_bytes.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t qw_readout_size() { return static_cast<uint32_t>(readout_bytes.size()); }

}  // extern "C"
