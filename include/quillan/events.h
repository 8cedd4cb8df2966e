// What the library reports while it works. It never prints: every operation
// hands typed events to the sink its session was given, and the caller
// decides what to show (the command line renders them as console text).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "quillan/export.h"

namespace QUILLAN_API quillan {

// The board's state as a version reply shows it.
enum class BoardState : uint8_t { bootloader = 1, application = 2 };

namespace event {

// A request's attempt ended without its reply (it is repeated while retries last).
struct ReplyTimeout {
    uint16_t rx_count;  // good frames received, wrapping
    uint16_t tx_count;  // requests sent, repetitions counted, wrapping
    uint8_t command;
    uint32_t attempt;   // from 1; the request goes out again while attempt < attempts
    uint32_t attempts;
};
// A good frame that does not answer the request; the wait goes on.
struct ForeignReply {
    uint16_t rx_count;
    uint16_t tx_count;
    uint8_t command;
    std::array<uint8_t, 3> data;  // its first data bytes
};
struct VersionSeen {
    BoardState state;
    std::string text;
};
struct SectorErased {
    uint32_t address;
    bool ok;
};
struct BlockWritten {
    uint32_t address;
    uint64_t bytes_done;
    uint64_t bytes_total;
};
enum class VerifyPhase : uint8_t { started, ok, failed };
struct Verify {
    VerifyPhase phase;
    uint32_t address;
};
// A memory read-out: its file, then for each block the request and the reply.
struct ReadoutStarted {
    std::string path;
};
struct BlockCount {
    uint32_t blocks;
};
struct BlockReading {
    uint32_t address;
};
struct BlockRead {
    uint32_t address;
    uint64_t bytes_done;
    uint64_t bytes_total;
};
enum class FileAccess : uint8_t { read, write };
struct LocalFileOpening {
    std::string name;
    FileAccess access;
};
enum class Transfer : uint8_t {
    put,          // this master sends a file
    get,          // this master fetches one
    served_in,    // the serving station receives one
    served_out,   // the serving station sends one
};
struct FileProgress {
    Transfer transfer;
    uint64_t bytes_done;  // get: bytes asked for so far, whole chunks
    uint64_t bytes_total;
};
struct RemoteFileFound {
    uint32_t size;
};
struct DirectoryListed {
    std::string path;
    std::vector<std::string> entries;  // the listing's zero-separated parts
};

// Steps and outcomes that carry nothing but their kind (quillan/events.def).
enum class Note : uint8_t {
#define QUILLAN_NOTE(name, group, outcome) name,
#include "quillan/events.def"
};
struct Notice {
    Note note;
};
// A fetched file's size does not match its announcement.
struct SizeMismatch {
    uint64_t received;
    uint64_t announced;
};
struct LocalCreateFailed {
    std::string name;
};
// A memory read reply with less than a block: no block (the rest would be stale bytes).
struct ShortReply {
    uint16_t length;
    uint16_t expected;
};
// The file check after a put or get: the serving station's copy against what was moved.
struct FileCheck {
    bool ok;
    uint32_t remote_size;
    uint32_t remote_crc;
    uint32_t local_size;
    uint32_t local_crc;
};
struct FileCheckRefused {
    std::string name;
};

// The serving station.
enum class Served : uint8_t {
#define QUILLAN_SERVED(name, outcome) name,
#include "quillan/events.def"
};
struct ServedFile {
    Served what;
    std::string name;
};
struct ServedChecksum {
    std::string name;
    uint64_t size;
    uint32_t crc;
};
struct RemoteVersion {
    std::string text;
};
struct RemoteMac {
    std::string text;
};
struct ServeEnded {
    uint32_t crc_errors;
    uint32_t timeout_errors;
    uint32_t framing_errors;
};
// The port's other end went away (the device, the server's connection):
// told once, by the call that saw it, which then fails with port_lost. A
// port stopped on purpose (Session::interrupt) is not told.
struct PortLost {
    std::string port;    // as it was named
    std::string reason;  // as the system or the transport tells it
};

}  // namespace event

using Event = std::variant<event::ReplyTimeout, event::ForeignReply, event::VersionSeen, event::SectorErased,
                           event::BlockWritten, event::Verify, event::ReadoutStarted, event::BlockCount,
                           event::BlockReading, event::BlockRead, event::LocalFileOpening, event::FileProgress,
                           event::RemoteFileFound, event::DirectoryListed, event::Notice, event::SizeMismatch,
                           event::LocalCreateFailed, event::ShortReply, event::FileCheck, event::FileCheckRefused,
                           event::ServedFile, event::ServedChecksum, event::RemoteVersion, event::RemoteMac,
                           event::ServeEnded, event::PortLost>;

// The sink a session reports to; empty: nothing is reported.
using Reporter = std::function<void(const Event&)>;

}  // namespace quillan
