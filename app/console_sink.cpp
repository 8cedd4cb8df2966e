#include "app/console_sink.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/console_out.h"

namespace {

using namespace quillan::event;

const char* note_text(Note note)
{
    switch (note) {
    case Note::identifying: return "Get SW version from remote system...\n\r";
    case Note::application_starting: return "application starting...\n\r";
    case Note::application_start_failed: return "unable to start application!\n\r";
    case Note::bootloader_starting: return "Bootloader on target starting...\n";
    case Note::bootloader_ready: return "...OK\n\r";
    case Note::bootloader_start_failed: return "unable to start bootloader !\n\r";
    case Note::signature_written: return "signature written!\n\r";
    case Note::signature_failed: return "unable to write signature!\n\r";
    case Note::update_signature_set: return "...signature set to FW update OK\n\r";
    case Note::update_signature_failed: return "unable to set signature ! \n\r";
    case Note::block_write_failed: return "\nWrite to uC Flash error !!!\n";
    case Note::download_completed: return "\n\rDownload to uC completed !\n\r";
    case Note::done_signature_failed: return "unable to write signature!\n";
    case Note::done_signature_set: return "...OK\n\r";
    case Note::firmware_updated: return "new firmware updated OK\n";
    case Note::image_read_failed: return "\n\rError reading binary file !\n\r";
    case Note::readout_file_failed: return "\nsorry could not find binary file to download ! \n\r";
    case Note::block_read_failed: return "\nerror during reading occurred !\n";
    case Note::file_write_failed: return "\nerror writing binary file !\n";
    case Note::local_write_failed: return "\nerror writing local binary file !\n";
    case Note::readout_finished: return "\nreading finished ! \n\r";
    case Note::readout_failed: return "\n read uC memory Error \n\r";
    case Note::local_file_opened: return "...OK\n\r";
    case Note::local_file_open_failed: return "Could not open local file for reading...\n\r";
    case Note::put_file_ready: return " ...OK \n\r";
    case Note::remote_create_failed: return "\nCreate file remote system error !!!\n";
    case Note::remote_file_created: return "File created on remote system OK\r\n";
    case Note::local_file_read_failed: return "\nerror reading local file to transmit !\n";
    case Note::remote_write_failed: return "\nWrite file data to remote system error !!!\n";
    case Note::remote_close_failed: return "\r\nClose file on remote system error !!!\n";
    case Note::remote_file_closing: return "\r\nRemote file closing...";
    case Note::remote_file_missing: return "\nFile does not exist on remote system, ERROR\n";
    case Note::remote_file_removed: return "File removed on remote system\n";
    case Note::remote_remove_failed: return "\nRemove file on remote system error !!!\n";
    case Note::remote_list_failed: return "Read directory remote system error !!!\n";
    case Note::name_too_long: return "\nFile name too long for remote system, ERROR\n";
    case Note::bus_role_changed: return "Bus Role changed to Zudazovo\n";
    case Note::bus_role_no_peer: return "No Zudazovo found on Bus\n";
    case Note::serving: return "Waiting for incoming connection, for quit press 'q' key !\n\r";
    case Note::served_write_completed: return "\n\rlocal write completed !\n\r";
    case Note::served_write_failed: return "\nerror writing local binary file !\n";
    case Note::served_read_failed: return "\nerror reading local file to transmit !\n";
    case Note::served_read_completed: return "\n\r file data transfer to remote master system completed !\n\r";
    case Note::served_open_failed: return "Could not open local file for reading...\n\r";
    case Note::bus_disconnect_received: return "BUS Disconnect received from ComMaster\n";
    case Note::file_check_unsupported: return "\nremote system cannot check files, ERROR\n";
    }
    return "";
}

const char* served_format(Served what)
{
    switch (what) {
    case Served::name_refused: return "\n\rremote file name <%s> refused !\n\r";
    case Served::not_regular: return "\n\rlocal file <%s> is not a regular file !\n\r";
    case Served::opening_write: return "opening local file <%s> for writing...\n\r";
    case Served::opening_read: return "opening local file <%s> for reading...\n\r";
    case Served::too_large: return "\n\rlocal file <%s> is too large to serve (4 GiB or more) !\n\r";
    case Served::missing: return "\n\rlocal file <%s> does not exist !\n\r";
    }
    return "%s";
}

// The served file messages take the name for their one %s.
void append_served(std::string& out, const char* format, const std::string& name)
{
    const char* at = std::strstr(format, "%s");
    out.append(format, static_cast<size_t>(at - format));
    out += name.c_str();  // as %s takes it
    out += at + 2;
}

struct Printer {
    std::string& out;

    void operator()(const ReplyTimeout& e) const
    {
        appendf(out, "Response Timeout, Rxcount= %u, Txcount= %u, Cmd = %02x\n\r", static_cast<unsigned>(e.rx_count),
                    static_cast<unsigned>(e.tx_count), static_cast<unsigned>(e.command));
    }
    void operator()(const ForeignReply& e) const
    {
        appendf(out, "Err: Rxcnt= %u, Txcnt= %u, Cmd= %02x, d0= %02x, d1= %02x, d2= %02x\n\r",
                    static_cast<unsigned>(e.rx_count), static_cast<unsigned>(e.tx_count),
                    static_cast<unsigned>(e.command), static_cast<unsigned>(e.data[0]),
                    static_cast<unsigned>(e.data[1]), static_cast<unsigned>(e.data[2]));
    }
    void operator()(const VersionSeen& e) const
    {
        if (e.state == quillan::BoardState::bootloader) {
            appendf(out, "Bootloader version: %s\n\r", e.text.c_str());
            return;
        }
        appendf(out, "Device in application \n\r");
        appendf(out, "SW-version: ");
        appendf(out, " %s \n\r", e.text.c_str());
    }
    void operator()(const SectorErased& e) const
    {
        appendf(out, e.ok ? "sector at %08x erased\n\r" : "unable to erase sector at %08x\n\r",
                    static_cast<unsigned>(e.address));
    }
    void operator()(const BlockWritten& e) const
    {
        appendf(out, "Bytes sent: %08.f\r", static_cast<double>(e.bytes_done));
    }
    void operator()(const Verify& e) const
    {
        switch (e.phase) {
        case VerifyPhase::started: appendf(out, "Verifying..\r"); break;
        case VerifyPhase::ok: appendf(out, "Verify OK\r"); break;
        case VerifyPhase::failed: appendf(out, "\nerror during verify occurred !\n"); break;
        }
    }
    void operator()(const ReadoutStarted& e) const { appendf(out, "\nRead uC memory to file %s \n\r", e.path.c_str()); }
    void operator()(const BlockCount& e) const
    {
        appendf(out, "Number of blocks to read: %u\n\r", static_cast<unsigned>(e.blocks));
    }
    void operator()(const BlockReading& e) const
    {
        appendf(out, "reading from address: 0x%08x  ", static_cast<unsigned>(e.address));
    }
    void operator()(const BlockRead& e) const
    {
        appendf(out, "bytes read: %06.f \r", static_cast<double>(e.bytes_done));
    }
    void operator()(const LocalFileOpening& e) const
    {
        appendf(out, "opening local file <%s> for %s...\n\r", e.name.c_str(),
                    e.access == FileAccess::read ? "reading" : "writing");
    }
    void operator()(const FileProgress& e) const
    {
        const double n = static_cast<double>(e.bytes_done);
        switch (e.transfer) {
        case Transfer::put: appendf(out, "Bytes sent: %08.f\r", n); break;
        case Transfer::get: appendf(out, "bytes read: %06.f \r", n); break;
        case Transfer::served_in: appendf(out, "Bytes received : %08.f\r", n); break;
        case Transfer::served_out: appendf(out, "Bytes sent to Master: %08.f\r", n); break;
        }
    }
    void operator()(const RemoteFileFound& e) const
    {
        appendf(out, "\nFile exists on remote system with %lu bytes length\n", static_cast<unsigned long>(e.size));
    }
    void operator()(const DirectoryListed& e) const
    {
        appendf(out, "Directory of remote system:\r\n");
        appendf(out, "Path: %s\r\n", e.path.c_str());
        for (const std::string& part : e.entries) appendf(out, "%.*s ", static_cast<int>(part.size()), part.data());
        appendf(out, "\r\ndone\r\n");
    }
    void operator()(const Notice& e) const { out += note_text(e.note); }
    void operator()(const SizeMismatch& e) const
    {
        appendf(out, "\nreceived %lu of %lu bytes, ERROR\n", static_cast<unsigned long>(e.received),
                    static_cast<unsigned long>(e.announced));
    }
    void operator()(const LocalCreateFailed& e) const
    {
        appendf(out, "\nCould not open local file <%s> for write, ERROR\n", e.name.c_str());
    }
    void operator()(const ShortReply& e) const
    {
        appendf(out, "\nshort memory read reply: %u of %u bytes !", static_cast<unsigned>(e.length),
                    static_cast<unsigned>(e.expected));
    }
    void operator()(const FileCheck& e) const
    {
        if (e.ok) {
            appendf(out, "\nfile check OK: %lu bytes, CRC-32 %08lx\n", static_cast<unsigned long>(e.remote_size),
                        static_cast<unsigned long>(e.remote_crc));
            return;
        }
        appendf(out, "\nfile check failed: remote %lu bytes, CRC-32 %08lx; local %lu bytes, CRC-32 %08lx, ERROR\n",
                    static_cast<unsigned long>(e.remote_size), static_cast<unsigned long>(e.remote_crc),
                    static_cast<unsigned long>(e.local_size), static_cast<unsigned long>(e.local_crc));
    }
    void operator()(const FileCheckRefused& e) const
    {
        appendf(out, "\nremote system could not check file <%s>, ERROR\n", e.name.c_str());
    }
    void operator()(const ServedChecksum& e) const
    {
        appendf(out, "\n\rlocal file <%s>: %lu bytes, CRC-32 %08lx\n\r", e.name.c_str(), static_cast<unsigned long>(e.size),
                    static_cast<unsigned long>(e.crc));
    }
    void operator()(const ServedFile& e) const { append_served(out, served_format(e.what), e.name); }
    void operator()(const RemoteVersion& e) const { appendf(out, "\n Remote SW: %s\n", e.text.c_str()); }
    void operator()(const RemoteMac& e) const { appendf(out, "Remote MAC : %s\n", e.text.c_str()); }
    void operator()(const ServeEnded& e) const
    {
        appendf(out, "\r\nCRC errors: %lu Timeout errors: %lu Framing errors: %lu",
                    static_cast<unsigned long>(e.crc_errors), static_cast<unsigned long>(e.timeout_errors),
                    static_cast<unsigned long>(e.framing_errors));
        appendf(out, "\r\nclosing...\n\r");
    }
};

}  // namespace

std::string console_text(const quillan::Event& event)
{
    std::string text;
    std::visit(Printer{text}, event);
    return text;
}

void console_report(const quillan::Event& event)
{
    const std::string text = console_text(event);
    std::fwrite(text.data(), 1, text.size(), stdout);
}
