#include "device/readout.h"

#include <cstdio>

#include "device/device.h"
#include "host/local_file.h"
#include "link/link.h"
#include "link/protocol.h"
#include "link/transact.h"

namespace {

// Reads `blocks` blocks from `address` on into `out` and closes it; true when
// every block was read and reached the file.
bool read_blocks(Link& link, LocalFile& out, uint32_t address, uint32_t blocks)
{
    FrameBuffer& tx_frame = link.tx_frame;
    double bytes_read = 0;
    for (uint32_t i = 0; i < blocks; ++i, address += MEM_BLOCK_SIZE) {
        tx_frame.set_request(CLASS_READ, CMD_MEM_READ, 5);
        uint8_t* d = tx_frame.data();
        d[0] = MEM_BLOCK_SIZE;
        put_be32(d + 1, address);
        std::printf("reading from address: 0x");
        for (int k = 1; k <= 4; ++k) std::printf("%02x", static_cast<unsigned>(d[k]));
        std::printf("  ");

        bytes_read += MEM_BLOCK_SIZE;
        if (!transact(link, CMD_MEM_READ, 1000, 3) || !mem_read_reply_whole(link.rx_frame)) {
            std::printf("\nerror during reading occurred !\n");
            return false;
        }
        std::printf("bytes read: %06.f \r", bytes_read);
        if (std::fwrite(link.rx_frame.data(), 1, MEM_BLOCK_SIZE, out.get()) < MEM_BLOCK_SIZE && std::ferror(out.get())) {
            std::printf("\nerror writing binary file !\n");
            return false;
        }
    }
    // A buffered write may fail only at the close.
    if (!local_finish(out)) {
        std::printf("\nerror writing binary file !\n");
        return false;
    }
    return true;
}

}  // namespace

ReadoutResult memory_readout(Link& link, const char* file_name, uint32_t start_address, uint32_t length)
{
    std::printf("\nRead uC memory to file %s \n\r", file_name);
    LocalFile out = local_open_write(file_name);
    if (!out) {
        std::printf("\nsorry could not find binary file to download ! \n\r");
        return {false, false};
    }
    // Counted in 32 bits: up to 2^25 blocks for a length near 4 GiB.
    const uint32_t blocks = length / MEM_BLOCK_SIZE + (length % MEM_BLOCK_SIZE != 0 ? 1 : 0);
    std::printf("Number of blocks to read: %u\n\r", static_cast<unsigned>(blocks));

    const bool complete = read_blocks(link, out, start_address, blocks);
    if (complete)
        std::printf("\nreading finished ! \n\r");
    else
        std::printf("\n read uC memory Error \n\r");
    out.reset();

    const bool started = dev_run_application(link) != 0;
    return {complete, started};
}
