#include "device/readout.h"

#include <cstdio>

#include "app/exit_status.h"
#include "app/local_file.h"
#include "link/frame.h"
#include "link/transact.h"

namespace {

// Reads `blocks` blocks from `address` on into the file in write_slot and
// closes it; true when every block was read and reached the file.
bool read_blocks(uint32_t address, uint32_t blocks)
{
    std::FILE* out = write_slot.get();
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
        if (!transact(CMD_MEM_READ, 1000, 3)) {
            std::printf("\nerror during reading occurred !\n");
            return false;
        }
        std::printf("bytes read: %06.f \r", bytes_read);
        // A short reply still yields a whole block: data bytes 0..127 as they stand.
        if (std::fwrite(rx_frame.data(), 1, MEM_BLOCK_SIZE, out) < MEM_BLOCK_SIZE && std::ferror(out)) {
            std::printf("\nerror writing binary file !\n");
            return false;
        }
    }
    // A buffered write may fail only at the close.
    if (!local_finish_write()) {
        std::printf("\nerror writing binary file !\n");
        return false;
    }
    return true;
}

}  // namespace

uint8_t memory_readout(DeviceState state, const RunOptions& options)
{
    std::printf("\nRead uC memory to file %s \n\r", options.file_name);
    if (!local_open_write(options.file_name)) {
        std::printf("\nsorry could not find binary file to download ! \n\r");
        return EXIT_FAILED;
    }
    // Counted in 32 bits: up to 2^25 blocks for a length near 4 GiB.
    const uint32_t blocks = options.length / MEM_BLOCK_SIZE + (options.length % MEM_BLOCK_SIZE != 0 ? 1 : 0);
    std::printf("Number of blocks to read: %u\n\r", static_cast<unsigned>(blocks));

    const bool complete = read_blocks(options.start_address, blocks);
    if (complete)
        std::printf("\nreading finished ! \n\r");
    else
        std::printf("\n read uC memory Error \n\r");
    local_close_write();

    const bool started = dev_run_application() != 0;
    if (!complete) return EXIT_FAILED;
    return started ? 0 : state;
}
