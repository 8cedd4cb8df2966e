// The master's side of the file service: put, get, list and remove files on
// a serving station, and hand the bus role over.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/file_size.h"
#include "host/local_file.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "quillan/deadline.h"
#include "quillan/files.h"
#include "link/crc32.h"

namespace quillan {

using namespace detail;

using namespace std::chrono_literals;
using event::Note;
using event::Notice;

namespace {

constexpr std::chrono::milliseconds FILE_TIMEOUT = 5000ms;
constexpr std::chrono::milliseconds READ_TIMEOUT = 1000ms;
constexpr std::chrono::milliseconds DIR_TIMEOUT = 500ms;
constexpr std::chrono::milliseconds BUS_ROLE_TIMEOUT = 300ms;
constexpr int FILE_RETRIES = 3;
constexpr int BUS_ROLE_RETRIES = 2;
constexpr uint8_t BUS_ROLE_REQUEST = 0x10;
// A created name travels with its terminator, which the serving side counts.
constexpr size_t CREATE_NAME_MAX = REMOTE_NAME_MAX - 1;

Request file_request(uint8_t command, std::chrono::milliseconds timeout, int retries = FILE_RETRIES)
{
    return Request{.cls = CLASS_EXEC, .command = command, .timeout = timeout, .retries = retries};
}

std::span<const uint8_t> bytes_of(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An error when the serving side could not take the name.
Result<void> name_fits(const std::string& name, size_t limit)
{
    if (name.size() <= limit) return {};
    return make_error(Failure::name_too_long, Errc::name_too_long, name);
}

// What the master moved of a file: the file check compares it with the
// serving station's copy.
struct Moved {
    uint32_t size = 0;
    uint32_t crc = CRC32_START;
    void add(const uint8_t* bytes, size_t n)
    {
        size += static_cast<uint32_t>(n);
        crc = crc32_update(crc, bytes, n);
    }
};

// Sends a write request; an error when the serving station did not take it.
// A refusal (its disk is full) ends the transfer at once: repeating the
// request would only be refused again.
Result<void> write_taken(Session& session, Request r)
{
    r.also_accept = CMD_FAILED;
    const auto reply = transact(session, r);
    if (!reply) return reply.error();
    if (reply->command != CMD_FILE_WRITE) return make_error(Errc::refused, "the serving station did not write");
    return {};
}

// Sends the local file's chunks and the end marker.
Result<void> send_chunks(Session& session, std::FILE* f, uint32_t size, Moved& moved)
{
    uint8_t chunk[FILE_CHUNK_SIZE];
    uint64_t bytes_sent = 0;
    for (;;) {
        const size_t n = std::fread(chunk, 1, FILE_CHUNK_SIZE, f);
        if (n < FILE_CHUNK_SIZE && std::ferror(f))
            return make_error(Failure::local_file_read_failed, Errc::file_read_failed, "local file");
        Request r = file_request(CMD_FILE_WRITE, FILE_TIMEOUT);
        r.data = std::span<const uint8_t>(chunk, n);
        if (n == 0) {
            if (const auto taken = write_taken(session, r); !taken)
                return failed_at(Failure::remote_close_failed, taken.error());
            session.report(Notice{Note::remote_file_closing});
            return {};
        }
        bytes_sent += n;
        moved.add(chunk, n);
        if (const auto taken = write_taken(session, r); !taken)
            return failed_at(Failure::remote_write_failed, taken.error());
        session.report(event::FileProgress{event::Transfer::put, bytes_sent, size});
    }
}

// Fetches the chunks of the remote file into f.
Result<void> fetch_chunks(Session& session, std::FILE* f, uint32_t size, Moved& moved)
{
    const uint32_t blocks = size / FILE_CHUNK_SIZE + (size % FILE_CHUNK_SIZE != 0 ? 1 : 0);
    session.report(event::BlockCount{blocks});
    float bytes_read = 0;  // single precision: above 32 MiB the count shown rounds
    uint32_t written = 0;
    const Request r = file_request(CMD_FILE_READ, READ_TIMEOUT);
    for (uint32_t i = 0; i < blocks; ++i) {
        bytes_read += FILE_CHUNK_SIZE;
        const auto reply = transact(session, r);
        if (!reply) return failed_at(Failure::block_read_failed, reply.error());
        session.report(event::FileProgress{event::Transfer::get, static_cast<uint64_t>(bytes_read), size});
        // An empty chunk has no buffer at all: neither fwrite nor the CRC may see its null pointer.
        if (reply->data.empty()) continue;
        const size_t w = std::fwrite(reply->data.data(), 1, reply->data.size(), f);
        written += static_cast<uint32_t>(w);
        moved.add(reply->data.data(), w);
        if (w < reply->data.size() && std::ferror(f))
            return make_error(Failure::local_write_failed, Errc::file_write_failed, "local file");
    }
    // A lost reply whose request was repeated skips a chunk on the serving side.
    if (written != size) {
        session.report(event::SizeMismatch{written, size});
        return make_error(Errc::size_mismatch, "received " + std::to_string(written) + " of " + std::to_string(size) + " bytes");
    }
    return {};
}

// Asks the serving station for the size and CRC-32 of its copy of the file
// and compares them with what was moved.
Result<void> remote_file_matches(Session& session, const std::string& name, const Moved& moved)
{
    Request r = file_request(CMD_FILE_CRC, FILE_TIMEOUT);
    r.data = bytes_of(name);
    r.also_accept = CMD_FAILED;
    // A station that does not know the request answers with its default reply
    // (one byte, 0) or not at all.
    const auto reply = transact(session, r);
    if (!reply || (reply->command == CMD_FILE_CRC && (reply->data.size() != 9 || reply->data[0] != 1)))
        return make_error(Failure::file_check_unsupported, Errc::refused, "the serving station cannot check files");
    if (reply->command == CMD_FAILED) {
        session.report(event::FileCheckRefused{name});
        return make_error(Errc::refused, "the serving station could not check " + name);
    }
    const uint32_t size = get_be32(reply->data.data() + 1);
    const uint32_t crc = get_be32(reply->data.data() + 5);
    const uint32_t local_crc = crc32_final(moved.crc);
    const bool same = size == moved.size && crc == local_crc;
    session.report(event::FileCheck{same, size, crc, moved.size, local_crc});
    if (!same) return make_error(Errc::verify_mismatch, "the serving station's copy differs");
    return {};
}

}  // namespace

Result<void> put_file(Session& session, const std::string& name, FileOptions options)
{
    return put_file_from(session, name, name, options);
}

Result<void> put_file_from(Session& session, const std::string& local, const std::string& name, FileOptions options)
{
    if (auto fits = name_fits(name, CREATE_NAME_MAX); !fits) return fits;
    session.report(event::LocalFileOpening{local, event::FileAccess::read});
    LocalFile file(std::fopen(local.c_str(), "rb"));
    if (!file) {
        const int why = errno;
        Error e = make_error(Failure::local_file_open_failed, Errc::file_open_failed, local);
        e.system_error = why;
        return e;
    }
    session.report(Notice{Note::local_file_opened});
    session.report(Notice{Note::put_file_ready});
    if (auto waited = pause(session, 1000ms); !waited) return waited;

    const uint32_t size = static_cast<uint32_t>(file_size64(file.get()));
    Request r = file_request(CMD_FILE_CREATE, FILE_TIMEOUT);
    put_be32(r.head.data(), size);
    r.head_size = 4;
    // The name goes with its terminator.
    const std::string with_zero = name + '\0';
    r.data = bytes_of(with_zero);
    const auto reply = transact(session, r);
    if (!reply || reply->data.empty() || reply->data[0] != 1)
        return make_error(Failure::remote_create_failed, reply ? Errc::refused : reply.error().code, name);
    session.report(Notice{Note::remote_file_created});
    Moved moved;
    if (auto sent = send_chunks(session, file.get(), size, moved); !sent) return sent;
    if (!options.verify) return {};
    return remote_file_matches(session, name, moved);
}

Result<void> get_file(Session& session, const std::string& name, FileOptions options)
{
    return get_file_into(session, name, name, options);
}

Result<void> get_file_into(Session& session, const std::string& name, const std::string& local, FileOptions options)
{
    if (auto fits = name_fits(name, REMOTE_NAME_MAX); !fits) return fits;
    if (auto waited = pause(session, 1000ms); !waited) return waited;

    Request r = file_request(CMD_FILE_OPEN, FILE_TIMEOUT);
    r.data = bytes_of(name);
    const auto reply = transact(session, r);
    if (!reply) {
        session.report(event::BlockCount{0});
        return reply.error();
    }
    if (reply->data.empty() || reply->data[0] != 1)
        return make_error(Failure::remote_file_missing, Errc::refused, name);
    const uint32_t size = reply->data.size() >= 5 ? get_be32(reply->data.data() + 1) : 0;
    session.report(event::RemoteFileFound{size});
    session.report(event::LocalFileOpening{local, event::FileAccess::write});
    LocalFile file(std::fopen(local.c_str(), "wb"));
    if (!file) {
        const int why = errno;
        session.report(event::LocalCreateFailed{local});
        return Error{Errc::file_open_failed, local, why};
    }
    Moved moved;
    if (auto fetched = fetch_chunks(session, file.get(), size, moved); !fetched) return fetched;
    // A full disk may show only now, when the buffered rest goes out.
    if (!local_finish(file)) return make_error(Failure::local_write_failed, Errc::file_write_failed, local);
    if (!options.verify) return {};
    return remote_file_matches(session, name, moved);
}

Result<void> remove_file(Session& session, const std::string& name)
{
    if (auto fits = name_fits(name, REMOTE_NAME_MAX); !fits) return fits;
    Request r = file_request(CMD_FILE_REMOVE, FILE_TIMEOUT);
    r.data = bytes_of(name);
    r.also_accept = CMD_FAILED;
    const auto reply = transact(session, r);
    if (reply && reply->command == CMD_FILE_REMOVE) {
        session.report(Notice{Note::remote_file_removed});
        return {};
    }
    return make_error(Failure::remote_remove_failed, reply ? Errc::refused : reply.error().code, name);
}

Result<std::vector<std::string>> list_dir(Session& session, const std::string& path)
{
    // The path goes along for the serving side's information; it lists "./".
    Request r = file_request(CMD_DIR, DIR_TIMEOUT);
    r.data = bytes_of(path).first(std::min<size_t>(path.size(), FRAME_MAX_DATA));
    const auto reply = transact(session, r);
    if (!reply) return failed_at(Failure::remote_list_failed, reply.error());
    std::vector<std::string> entries;
    const auto data = reply->data;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != 0) continue;
        entries.emplace_back(reinterpret_cast<const char*>(data.data() + start), i - start);
        start = i + 1;
    }
    session.report(event::DirectoryListed{path, entries});
    return entries;
}

Result<void> change_bus_role(Session& session)
{
    Request r = file_request(CMD_BUS_ROLE, BUS_ROLE_TIMEOUT, BUS_ROLE_RETRIES);
    r.head[0] = BUS_ROLE_REQUEST;
    r.head_size = 1;
    const auto reply = transact(session, r);
    if (!reply) return failed_at(Failure::bus_role_no_peer, reply.error());
    session.report(Notice{Note::bus_role_changed});
    return {};
}

}  // namespace quillan
