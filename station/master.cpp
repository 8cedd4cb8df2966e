// The master's side of the file service: put, get, list and remove files on
// a serving station, and hand the bus role over.
#include "station/master.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/local_file.h"
#include "host/timer.h"
#include "link/link.h"
#include "link/protocol.h"
#include "link/transact.h"
#include "station/crc32.h"

namespace {

constexpr uint16_t FILE_TIMEOUT_MS = 5000;
constexpr uint16_t READ_TIMEOUT_MS = 1000;
constexpr uint16_t DIR_TIMEOUT_MS = 500;
constexpr uint16_t BUS_ROLE_TIMEOUT_MS = 300;
constexpr uint8_t FILE_RETRIES = 3;
constexpr uint8_t BUS_ROLE_RETRIES = 2;
constexpr uint8_t BUS_ROLE_REQUEST = 0x10;
// A created name travels with its terminator, which the serving side counts.
constexpr size_t CREATE_NAME_MAX = REMOTE_NAME_MAX - 1;

// False, with the message printed, when the serving side could not take the name.
bool name_fits(const char* name, size_t limit)
{
    if (std::strlen(name) <= limit) return true;
    std::printf("\nFile name too long for remote system, ERROR\n");
    return false;
}

// Sends the write request in tx_frame; true when the serving station took it.
// A refusal (its disk is full) ends the transfer at once: repeating the
// request would only be refused again.
bool write_taken(Link& link)
{
    return transact_either(link, CMD_FILE_WRITE, CMD_FAILED, FILE_TIMEOUT_MS, FILE_RETRIES) &&
           link.rx_frame[FRAME_CMD] == CMD_FILE_WRITE;
}

// Sends the local file's chunks and the end marker; true when all went.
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

bool send_chunks(Link& link, std::FILE* f, Moved& moved)
{
    FrameBuffer& tx_frame = link.tx_frame;
    double bytes_sent = 0;
    for (;;) {
        const size_t n = std::fread(tx_frame.data(), 1, FILE_CHUNK_SIZE, f);
        if (n < FILE_CHUNK_SIZE && std::ferror(f)) {
            std::printf("\nerror reading local file to transmit !\n");
            return false;
        }
        tx_frame.set_request(CLASS_EXEC, CMD_FILE_WRITE, static_cast<uint16_t>(n));
        if (n == 0) {
            if (!write_taken(link)) {
                std::printf("\r\nClose file on remote system error !!!\n");
                return false;
            }
            std::printf("\r\nRemote file closing...");
            return true;
        }
        bytes_sent += static_cast<double>(n);
        moved.add(tx_frame.data(), n);
        if (!write_taken(link)) {
            std::printf("\nWrite file data to remote system error !!!\n");
            return false;
        }
        std::printf("Bytes sent: %08.f\r", bytes_sent);
    }
}

// Fetches blocks of the remote file into f; true when all came and were written.
bool fetch_blocks(Link& link, std::FILE* f, uint32_t size, Moved& moved)
{
    FrameBuffer& tx_frame = link.tx_frame;
    const FrameBuffer& rx_frame = link.rx_frame;
    const uint32_t blocks = size / FILE_CHUNK_SIZE + (size % FILE_CHUNK_SIZE != 0 ? 1 : 0);
    std::printf("Number of blocks to read: %lu\n\r", static_cast<unsigned long>(blocks));
    float bytes_read = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        bytes_read += FILE_CHUNK_SIZE;  // single precision: above 32 MiB the count rounds
        tx_frame.set_request(CLASS_EXEC, CMD_FILE_READ, 0);
        if (!transact(link, CMD_FILE_READ, READ_TIMEOUT_MS, FILE_RETRIES)) {
            std::printf("\nerror during reading occurred !\n");
            return false;
        }
        std::printf("bytes read: %06.f \r", static_cast<double>(bytes_read));
        const uint16_t len = rx_frame.length();
        const size_t w = std::fwrite(rx_frame.data(), 1, len, f);
        written += static_cast<uint32_t>(w);
        moved.add(rx_frame.data(), w);
        if (w < len && std::ferror(f)) {
            std::printf("\nerror writing local binary file !\n");
            return false;
        }
    }
    // A lost reply whose request was repeated skips a chunk on the serving side.
    if (written != size) {
        std::printf("\nreceived %lu of %lu bytes, ERROR\n", static_cast<unsigned long>(written),
                    static_cast<unsigned long>(size));
        return false;
    }
    return true;
}

// Asks the serving station for the size and CRC-32 of its copy of the file
// and compares them with what was moved; true when they match.
bool remote_file_matches(Link& link, const char* name, const Moved& moved)
{
    FrameBuffer& tx_frame = link.tx_frame;
    const FrameBuffer& rx_frame = link.rx_frame;
    const size_t k = std::strlen(name);
    std::memcpy(tx_frame.data(), name, k);
    tx_frame.set_request(CLASS_EXEC, CMD_FILE_CRC, static_cast<uint16_t>(k));
    // A station that does not know the request answers with its default reply
    // (one byte, 0) or not at all.
    if (!transact_either(link, CMD_FILE_CRC, CMD_FAILED, FILE_TIMEOUT_MS, FILE_RETRIES) ||
        (rx_frame[FRAME_CMD] == CMD_FILE_CRC && (rx_frame.length() != 9 || rx_frame.data()[0] != 1))) {
        std::printf("\nremote system cannot check files, ERROR\n");
        return false;
    }
    if (rx_frame[FRAME_CMD] == CMD_FAILED) {
        std::printf("\nremote system could not check file <%s>, ERROR\n", name);
        return false;
    }
    const uint32_t size = get_be32(rx_frame.data() + 1);
    const uint32_t crc = get_be32(rx_frame.data() + 5);
    const uint32_t local_crc = crc32_final(moved.crc);
    if (size != moved.size || crc != local_crc) {
        std::printf("\nfile check failed: remote %lu bytes, CRC-32 %08lx; local %lu bytes, CRC-32 %08lx, ERROR\n",
                    static_cast<unsigned long>(size), static_cast<unsigned long>(crc),
                    static_cast<unsigned long>(moved.size), static_cast<unsigned long>(local_crc));
        return false;
    }
    std::printf("\nfile check OK: %lu bytes, CRC-32 %08lx\n", static_cast<unsigned long>(size),
                static_cast<unsigned long>(crc));
    return true;
}

}  // namespace

bool remote_put_file(Link& link, const char* name, bool verify)
{
    FrameBuffer& tx_frame = link.tx_frame;
    if (!name_fits(name, CREATE_NAME_MAX)) return false;
    LocalFile file = local_open_read(name);
    if (!file) return false;
    std::printf(" ...OK \n\r");
    delay_ms(1000);

    const size_t k = std::strlen(name);
    uint8_t* data = tx_frame.data();
    put_be32(data, static_cast<uint32_t>(local_file_size(file.get())));
    std::memcpy(data + 4, name, k);
    data[4 + k] = 0;
    tx_frame.set_request(CLASS_EXEC, CMD_FILE_CREATE, static_cast<uint16_t>(k + 5));
    if (!transact(link, CMD_FILE_CREATE, FILE_TIMEOUT_MS, FILE_RETRIES) || link.rx_frame.data()[0] != 1) {
        std::printf("\nCreate file remote system error !!!\n");
        return false;
    }
    std::printf("File created on remote system OK\r\n");
    Moved moved;
    if (!send_chunks(link, file.get(), moved)) return false;
    return !verify || remote_file_matches(link, name, moved);
}

bool remote_get_file(Link& link, const char* name, bool verify)
{
    FrameBuffer& tx_frame = link.tx_frame;
    const FrameBuffer& rx_frame = link.rx_frame;
    if (!name_fits(name, REMOTE_NAME_MAX)) return false;
    delay_ms(1000);

    const size_t k = std::strlen(name);
    std::memcpy(tx_frame.data(), name, k);
    tx_frame.set_request(CLASS_EXEC, CMD_FILE_OPEN, static_cast<uint16_t>(k));
    if (!transact(link, CMD_FILE_OPEN, FILE_TIMEOUT_MS, FILE_RETRIES)) {
        std::printf("Number of blocks to read: %lu\n\r", 0UL);
        return false;
    }
    if (rx_frame.data()[0] != 1) {
        std::printf("\nFile does not exist on remote system, ERROR\n");
        return false;
    }
    const uint32_t size = get_be32(rx_frame.data() + 1);
    std::printf("\nFile exists on remote system with %lu bytes length\n", static_cast<unsigned long>(size));
    LocalFile file = local_open_write(name);
    if (!file) {
        std::printf("\nCould not open local file <%s> for write, ERROR\n", name);
        return false;
    }
    Moved moved;
    if (!fetch_blocks(link, file.get(), size, moved)) return false;
    // A full disk may show only now, when the buffered rest goes out.
    if (!local_finish(file)) {
        std::printf("\nerror writing local binary file !\n");
        return false;
    }
    return !verify || remote_file_matches(link, name, moved);
}

bool remote_remove_file(Link& link, const char* name)
{
    FrameBuffer& tx_frame = link.tx_frame;
    if (!name_fits(name, REMOTE_NAME_MAX)) return false;
    const size_t k = std::strlen(name);
    std::memcpy(tx_frame.data(), name, k);
    tx_frame.set_request(CLASS_EXEC, CMD_FILE_REMOVE, static_cast<uint16_t>(k));
    if (transact_either(link, CMD_FILE_REMOVE, CMD_FAILED, FILE_TIMEOUT_MS, FILE_RETRIES) &&
        link.rx_frame[FRAME_CMD] == CMD_FILE_REMOVE) {
        std::printf("File removed on remote system\n");
        return true;
    }
    std::printf("\nRemove file on remote system error !!!\n");
    return false;
}

bool remote_list_dir(Link& link, const char* name)
{
    FrameBuffer& tx_frame = link.tx_frame;
    const FrameBuffer& rx_frame = link.rx_frame;
    // The path goes along for the serving side's information; it lists "./".
    const size_t k = std::min<size_t>(std::strlen(name), FRAME_MAX_DATA);
    std::memcpy(tx_frame.data(), name, k);
    tx_frame.set_request(CLASS_EXEC, CMD_DIR, static_cast<uint16_t>(k));
    if (!transact(link, CMD_DIR, DIR_TIMEOUT_MS, FILE_RETRIES)) {
        std::printf("Read directory remote system error !!!\n");
        return false;
    }
    std::printf("Directory of remote system:\r\n");
    std::printf("Path: %s\r\n", name);
    const uint8_t* data = rx_frame.data();
    const uint16_t len = rx_frame.length();
    uint16_t start = 0;
    for (uint16_t i = 0; i < len; ++i) {
        if (data[i] != 0) continue;
        std::printf("%.*s ", static_cast<int>(i - start), reinterpret_cast<const char*>(data + start));
        start = static_cast<uint16_t>(i + 1);
    }
    std::printf("\r\ndone\r\n");
    return true;
}

bool bus_role_change(Link& link)
{
    FrameBuffer& tx_frame = link.tx_frame;
    tx_frame.set_request(CLASS_EXEC, CMD_BUS_ROLE, 1);
    tx_frame.data()[0] = BUS_ROLE_REQUEST;
    if (transact(link, CMD_BUS_ROLE, BUS_ROLE_TIMEOUT_MS, BUS_ROLE_RETRIES)) {
        std::printf("Bus Role changed to Zudazovo\n");
        return true;
    }
    std::printf("No Zudazovo found on Bus\n");
    return false;
}
