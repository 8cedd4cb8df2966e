// The serving station's file and bus commands, carried out in the served
// folder. Names from the line never reach a path outside it.
#include "station/file_service.h"

#include <array>
#include <cstdio>
#include <string>
#include <cstring>
#include <optional>

#include "host/contained_file.h"
#include "host/dir_listing.h"
#include "link/protocol.h"
#include "link/crc32.h"
#include "station/name_guard.h"

namespace quillan::detail {

namespace {

constexpr std::array<uint8_t, 13> local_mac{};
// The listing stops taking names that would pass this offset; the closing
// zero then still fits in the frame.
constexpr uint16_t DIR_LISTING_LIMIT = 500;

using NameBuffer = std::array<char, REMOTE_NAME_MAX + 1>;

using quillan::Reporter;
using quillan::event::Note;
using quillan::event::Notice;
using quillan::event::Served;
using quillan::event::ServedFile;

void tell(const Reporter& report, const quillan::Event& e)
{
    if (report) report(e);
}

void tell_file(const Reporter& report, Served what, const NameBuffer& name)
{
    if (report) report(ServedFile{what, std::string(name.data())});
}

void tell_refused(const Reporter& report, const NameBuffer& name) { tell_file(report, Served::name_refused, name); }

// Takes the counted name of a request into `name`. False for a name longer
// than REMOTE_NAME_MAX, and, with the refusal printed, for one that would
// leave the directory.
bool take_name(const Reporter& report, NameBuffer& name, const uint8_t* bytes, uint16_t count)
{
    if (count > REMOTE_NAME_MAX) return false;
    std::memcpy(name.data(), bytes, count);
    name[count] = '\0';
    if (remote_name_allowed(name.data())) return true;
    tell_refused(report, name);
    return false;
}

void tell_not_regular(const Reporter& report, const NameBuffer& name) { tell_file(report, Served::not_regular, name); }

// Adds in double and keeps the single-precision counter (above 16 MiB it
// rounds, as the progress line shows it); returns the sum.
uint64_t add_progress(FileService& s, uint32_t bytes)
{
    const double sum = static_cast<double>(s.transfer_progress) + bytes;
    s.transfer_progress = static_cast<float>(sum);
    return static_cast<uint64_t>(sum);
}

// Runs the CRC of the file being sent over the bytes just read; once they
// reach the size the file had at its open, its CRC is known.
void note_read(FileService& s, const uint8_t* bytes, uint32_t count)
{
    if (!s.reading_stamped || s.reading_done + count > s.reading_stamp.size) return;
    s.reading_crc = crc32_update(s.reading_crc, bytes, count);
    s.reading_done += count;
    if (s.reading_done == s.reading_stamp.size) s.known.remember(s.reading_stamp, crc32_final(s.reading_crc));
}

// The CRC-32 of a whole file of `size` bytes; empty when it cannot be read so.
std::optional<uint32_t> file_crc32(std::FILE* f, uint64_t size)
{
    uint32_t crc = CRC32_START;
    uint64_t read = 0;
    uint8_t buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0; read += n) crc = crc32_update(crc, buffer, n);
    if (std::ferror(f) || read != size) return std::nullopt;
    return crc32_final(crc);
}

void handle_create(const Reporter& report, FileService& s, const FrameBuffer& rx_frame, FrameBuffer& tx_frame, uint16_t len)
{
    const uint16_t n = static_cast<uint16_t>(len - 4);  // wraps for len < 4, and is refused
    NameBuffer name;
    if (!take_name(report, name, rx_frame.data() + 4, n)) {
        s.transfer_remaining = 0;
        s.transfer_progress = 0;
        return;
    }
    s.transfer_remaining = get_be32(rx_frame.data());
    s.transfer_size = s.transfer_remaining;
    s.writing.reset();  // an unfinished earlier file ends here
    std::FILE* f = nullptr;
    const ContainedResult r = contained_create(s.folder.c_str(), name.data(), &f);
    if (r == CONTAINED_OUTSIDE) {
        tell_refused(report, name);
    } else {
        tell_file(report, Served::opening_write, name);
        if (r == CONTAINED_NOT_REGULAR) tell_not_regular(report, name);
    }
    s.writing.reset(f);
    s.writing_crc = CRC32_START;
    tx_frame.data()[0] = f ? 1 : 0;
    if (!f) s.transfer_remaining = 0;
    s.transfer_progress = 0;
}

void handle_write(const Reporter& report, FileService& s, const FrameBuffer& rx_frame, FrameBuffer& tx_frame, uint16_t len)
{
    tx_frame.set_length(0);
    if (len == 0) {
        tell(report, Notice{Note::served_write_completed});
        // Stamped once all of it is written: the file as the check will find it.
        FileStamp stamp;
        const bool stamped = s.writing && std::fflush(s.writing.get()) == 0 && file_stamp(s.writing.get(), stamp);
        const bool whole = local_finish(s.writing);
        if (whole && stamped) s.known.remember(stamp, crc32_final(s.writing_crc));
        // What did not reach the file fails the end marker, so the master
        // does not take the transfer for done.
        if (!whole) {
            tell(report, Notice{Note::served_write_failed});
            tx_frame[FRAME_CMD] = CMD_FAILED;
        }
        return;
    }
    std::FILE* f = s.writing.get();
    if (!f) {  // no file to write to: the master must not go on
        tx_frame[FRAME_CMD] = CMD_FAILED;
        return;
    }
    const size_t written = std::fwrite(rx_frame.data(), 1, len, f);
    if (written < len) {
        // The file now lacks bytes; it takes no more, and the master stops.
        tell(report, Notice{Note::served_write_failed});
        s.writing.reset();
        tx_frame[FRAME_CMD] = CMD_FAILED;
        s.transfer_remaining = 0;
        return;
    }
    s.writing_crc = crc32_update(s.writing_crc, rx_frame.data(), written);
    tell(report, quillan::event::FileProgress{quillan::event::Transfer::served_in,
                                             add_progress(s, static_cast<uint32_t>(written)), s.transfer_size});
    if (written <= s.transfer_remaining) s.transfer_remaining -= static_cast<uint32_t>(written);
}

void handle_open(const Reporter& report, FileService& s, const FrameBuffer& rx_frame, FrameBuffer& tx_frame, uint16_t len)
{
    NameBuffer name;
    if (!take_name(report, name, rx_frame.data(), len)) {
        s.transfer_remaining = 0;
        return;
    }
    s.transfer_progress = 0;
    s.transfer_remaining = 0;
    s.reading.reset();  // an unfinished earlier file ends here
    std::FILE* f = nullptr;
    uint64_t size = 0;
    const ContainedResult r = contained_open_read(s.folder.c_str(), name.data(), &f, &size);
    if (r == CONTAINED_OUTSIDE) {
        tell_refused(report, name);
        return;
    }
    tell_file(report, Served::opening_read, name);
    // The reply carries the size in 32 bits.
    if (r == CONTAINED_OK && size > UINT32_MAX) {
        std::fclose(f);
        tell(report, Notice{Note::served_open_failed});
        tell_file(report, Served::too_large, name);
        return;
    }
    if (r != CONTAINED_OK) {
        tell(report, Notice{Note::served_open_failed});
        if (r == CONTAINED_NOT_REGULAR)
            tell_not_regular(report, name);
        else
            tell_file(report, Served::missing, name);
        return;
    }
    tell(report, Notice{Note::local_file_opened});
    s.reading.reset(f);
    s.reading_crc = CRC32_START;
    s.reading_done = 0;
    s.reading_stamped = file_stamp(f, s.reading_stamp);
    note_read(s, nullptr, 0);
    s.transfer_remaining = static_cast<uint32_t>(size);
    s.transfer_size = s.transfer_remaining;
    tx_frame.set_length(5);
    tx_frame.data()[0] = 1;
    put_be32(tx_frame.data() + 1, s.transfer_remaining);
}

void handle_read(const Reporter& report, FileService& s, FrameBuffer& tx_frame)
{
    tx_frame.set_length(0);
    if (s.transfer_remaining == 0) {
        s.reading.reset();
        return;
    }
    std::FILE* f = s.reading.get();
    if (!f) {  // nothing open to read from: the transfer is over
        s.transfer_remaining = 0;
        return;
    }
    const size_t n = std::fread(tx_frame.data(), 1, FILE_CHUNK_SIZE, f);
    const bool failed = n < FILE_CHUNK_SIZE && std::ferror(f);
    const bool at_end = std::feof(f);
    if (failed) {
        tell(report, Notice{Note::served_read_failed});
        s.reading.reset();
        if (n == 0) return;
    } else if (n == 0 && at_end) {
        tell(report, Notice{Note::served_read_completed});
        s.reading.reset();
        return;
    }
    uint32_t sent = static_cast<uint32_t>(n);
    if (sent >= s.transfer_remaining) sent = s.transfer_remaining;
    s.transfer_remaining -= sent;
    if (!failed) note_read(s, tx_frame.data(), sent);
    tx_frame.set_length(static_cast<uint16_t>(sent));
    tell(report, quillan::event::FileProgress{quillan::event::Transfer::served_out, add_progress(s, sent), s.transfer_size});
}

// The size and CRC-32 of a whole file, so that a master can check a file it
// put or got. A name that would be refused, or a file that cannot be read
// whole, gets CMD_FAILED; so does a large file no transfer has moved as it is.
void handle_crc(const Reporter& report, FileService& s, const FrameBuffer& rx_frame, FrameBuffer& tx_frame, uint16_t len)
{
    tx_frame[FRAME_CMD] = CMD_FAILED;
    NameBuffer name;
    if (!take_name(report, name, rx_frame.data(), len)) return;
    std::FILE* f = nullptr;
    uint64_t size = 0;
    const ContainedResult r = contained_open_read(s.folder.c_str(), name.data(), &f, &size);
    if (r == CONTAINED_OUTSIDE) tell_refused(report, name);
    if (r == CONTAINED_NOT_REGULAR) tell_not_regular(report, name);
    if (r != CONTAINED_OK) return;
    const LocalFile file(f);
    FileStamp stamp;
    const bool stamped = file_stamp(f, stamp);
    std::optional<uint32_t> crc = stamped ? s.known.find(stamp) : std::nullopt;
    if (!crc && size <= FILE_CHECK_READ_MAX) {
        crc = file_crc32(f, size);
        if (crc && stamped) s.known.remember(stamp, *crc);
    }
    if (!crc || size > UINT32_MAX) return;
    tell(report, quillan::event::ServedChecksum{name.data(), size, *crc});
    tx_frame[FRAME_CMD] = CMD_FILE_CRC;
    tx_frame.set_length(9);
    tx_frame.data()[0] = 1;
    put_be32(tx_frame.data() + 1, static_cast<uint32_t>(size));
    put_be32(tx_frame.data() + 5, *crc);
}

struct Listing {
    uint8_t* data;
    uint16_t offset;
};

void add_entry(const char* entry, void* context)
{
    auto& l = *static_cast<Listing*>(context);
    const size_t k = std::strlen(entry);
    if (l.offset + k > DIR_LISTING_LIMIT) return;  // a later, shorter name may still fit
    std::memcpy(l.data + l.offset, entry, k);
    l.data[l.offset + k] = '\n';
    l.offset = static_cast<uint16_t>(l.offset + k + 1);
}

void handle_dir(const FileService& s, FrameBuffer& tx_frame)
{
    Listing l{tx_frame.data(), 0};
    const std::string folder = (s.folder.empty() ? std::string(".") : s.folder) + "/";
    if (!dir_enumerate(folder.c_str(), add_entry, &l)) return;
    l.data[l.offset] = 0;
    tx_frame.set_length(static_cast<uint16_t>(l.offset + 1));
}

void handle_mac(const Reporter& report, FrameBuffer& rx_frame, FrameBuffer& tx_frame)
{
    rx_frame.data()[13] = 0;
    tell(report, quillan::event::RemoteMac{reinterpret_cast<const char*>(rx_frame.data())});
    tx_frame.set_length(static_cast<uint16_t>(local_mac.size()));
    std::memcpy(tx_frame.data(), local_mac.data(), local_mac.size());
}

void handle_remove(const Reporter& report, const FileService& s, const FrameBuffer& rx_frame, FrameBuffer& tx_frame,
                   uint16_t len)
{
    NameBuffer name;
    if (!take_name(report, name, rx_frame.data(), len)) {
        tx_frame[FRAME_CMD] = CMD_FAILED;
        return;
    }
    const ContainedResult r = contained_remove(s.folder.c_str(), name.data());
    if (r == CONTAINED_OUTSIDE) tell_refused(report, name);
    if (r != CONTAINED_OK) tx_frame[FRAME_CMD] = CMD_FAILED;
}

}  // namespace

void serve_file_request(FileService& service, FrameBuffer& rx_frame, FrameBuffer& tx_frame, const Reporter& report)
{
    const uint16_t len = rx_frame.length();
    tx_frame.set_request(rx_frame[FRAME_CLASS], rx_frame[FRAME_CMD], 1);
    tx_frame.data()[0] = 0;
    if (len > FRAME_MAX_DATA) return;  // the receiver never delivers such a frame

    switch (rx_frame[FRAME_CMD]) {
    case CMD_FILE_CREATE: handle_create(report, service, rx_frame, tx_frame, len); break;
    case CMD_FILE_WRITE: handle_write(report, service, rx_frame, tx_frame, len); break;
    case CMD_FILE_OPEN: handle_open(report, service, rx_frame, tx_frame, len); break;
    case CMD_FILE_READ: handle_read(report, service, tx_frame); break;
    case CMD_DIR: handle_dir(service, tx_frame); break;
    case CMD_MAC: handle_mac(report, rx_frame, tx_frame); break;
    case CMD_BUS_DISCONNECT: tell(report, Notice{Note::bus_disconnect_received}); break;
    case CMD_FILE_REMOVE: handle_remove(report, service, rx_frame, tx_frame, len); break;
    case CMD_FILE_CRC: handle_crc(report, service, rx_frame, tx_frame, len); break;
    default: break;
    }
}

}  // namespace quillan::detail
