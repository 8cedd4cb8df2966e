/*
 * Appends one text line per event to a stdio file, each starting with the caller's timestamp and a
 * word for the kind of event. The open handle in EventLog is the only state, and each logging call
 * returns at once while it is null, so callers can log without checking whether a log was opened.
 * Flushing before the return hands the finished line to the system, where it outlives a crash of
 * the program.
 */
#include "sim/event_log.h"

// Mode "w" empties an existing file. The handle is overwritten without being closed, so a log that
// is already open has to go through log_close first.
bool log_open(EventLog& log, const std::string& path)
{
    log.file = std::fopen(path.c_str(), "w");
    return log.file != nullptr;
}

void log_close(EventLog& log)
{
    if (log.file) std::fclose(log.file);
    // The null handle turns later logging calls, and a second close, into no-ops.
    log.file = nullptr;
}

void log_rx(EventLog& log, uint64_t t_us, const FrameBuffer& request)
{
    if (!log.file) return;
    std::fprintf(log.file, "%llu rx %s cls=%02x cmd=%02x len=%u", static_cast<unsigned long long>(t_us),
                 kind_name(classify_request(request)), static_cast<unsigned>(request[FRAME_CLASS]),
                 static_cast<unsigned>(request[FRAME_CMD]), static_cast<unsigned>(request.length()));
    uint32_t addr = 0;
    // The address is printed only when request_address returns true, so a line without addr= means
    // none was found, not address 0.
    if (request_address(request, addr)) std::fprintf(log.file, " addr=%08lx", static_cast<unsigned long>(addr));
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

void log_tx(EventLog& log, uint64_t t_us, RequestKind kind, const FrameBuffer& reply, const std::string& faults)
{
    if (!log.file) return;
    // The kind comes from the caller here, whereas log_rx classifies the request itself; class,
    // command and length are the reply's own.
    std::fprintf(log.file, "%llu tx %s cls=%02x cmd=%02x len=%u", static_cast<unsigned long long>(t_us),
                 kind_name(kind), static_cast<unsigned>(reply[FRAME_CLASS]), static_cast<unsigned>(reply[FRAME_CMD]),
                 static_cast<unsigned>(reply.length()));
    if (!faults.empty()) std::fprintf(log.file, " fault=%s", faults.c_str());
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

void log_drop(EventLog& log, uint64_t t_us, const char* reason)
{
    if (!log.file) return;
    std::fprintf(log.file, "%llu drop %s\n", static_cast<unsigned long long>(t_us), reason);
    std::fflush(log.file);
}

void log_state(EventLog& log, uint64_t t_us, BoardState state)
{
    if (!log.file) return;
    std::fprintf(log.file, "%llu state %s\n", static_cast<unsigned long long>(t_us),
                 state == BoardState::boot ? "boot" : "app");
    std::fflush(log.file);
}

void log_line_settings(EventLog& log, uint64_t t_us, const LineRates& rates, uint64_t seed)
{
    if (!log.file) return;
    std::fprintf(log.file, "%llu line ber=%g lose=%g extra=%g seed=%llu\n", static_cast<unsigned long long>(t_us),
                 rates.ber, rates.lose, rates.extra, static_cast<unsigned long long>(seed));
    std::fflush(log.file);
}

void log_noise(EventLog& log, uint64_t t_us, const char* direction, const LineDamage& damage)
{
    if (!log.file) return;
    std::fprintf(log.file, "%llu noise %s flip=%lu lose=%lu extra=%lu\n", static_cast<unsigned long long>(t_us),
                 direction, static_cast<unsigned long>(damage.flipped), static_cast<unsigned long>(damage.lost),
                 static_cast<unsigned long>(damage.added));
    std::fflush(log.file);
}
