// Throughput of the CRC and of the byte-wise receiver.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/frame.h"
#include "link/link.h"
#include "link/protocol.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

// The fixed seed makes every run measure the same bytes, so figures from different runs can be
// compared.
std::vector<uint8_t> random_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t s = 12345;
    for (auto& b : v) {
        s = s * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
        b = static_cast<uint8_t>(s >> 16);
    }
    return v;
}

void BM_crc16_update(benchmark::State& state)
{
    // Filled before the timed loop, so generating the data costs the measurement nothing.
    const auto bytes = random_bytes(4096);
    for (auto _ : state) {
        uint16_t crc = 0xFFFF;
        for (uint8_t b : bytes) crc = crc16_update(crc, b);
        // Without this the compiler could drop the whole CRC loop, as nothing else uses the
        // result.
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_crc16_update);

// A stream of memory write blocks as a board receives them (142 bytes each).
void BM_link_feed_byte(benchmark::State& state)
{
    std::vector<uint8_t> stream;
    const auto payload = random_bytes(132);
    for (int i = 0; i < 32; ++i) {
        FrameBuffer f;
        f[FRAME_START] = FRAME_START_BYTE;
        f[FRAME_STATION_A] = 1;
        f[FRAME_SEQ] = static_cast<uint8_t>(i);
        f.set_request(CLASS_WRITE, CMD_MEM_WRITE, static_cast<uint16_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), f.data());
        // Sealing comes after header and payload are in place; the length it returns says how much
        // of the buffer belongs to the frame.
        const size_t n = frame_seal(f);
        stream.insert(stream.end(), f.bytes.begin(), f.bytes.begin() + static_cast<long>(n));
    }
    // One receiver serves all iterations, so it must be ready for a new frame after each complete
    // one, also where the sequence number goes from 31 back to 0.
    Link link;
    int64_t complete = 0;
    for (auto _ : state) {
        for (uint8_t b : stream)
            if (link_feed_byte(link, b) == FRAME_COMPLETE) ++complete;
    }
    // Guards the figure: 10 iterations must complete exactly 320 frames, otherwise the speed would
    // be that of a receiver dropping data.
    if (complete != static_cast<int64_t>(state.iterations()) * 32) state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_link_feed_byte);

}  // namespace

BENCHMARK_MAIN();
