// The cost of one ledger record: opens WHERE and stores COUNT records of an
// update's size, each timed on its own; prints the median and the 99th
// percentile in microseconds.
//   ledger_bench WHERE COUNT
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quillan/ledger.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WHERE COUNT\n", argv[0]);
        return 1;
    }
    // Opened once, before any timing, so the figures leave out the cost of opening.
    auto ledger = quillan::Ledger::open(argv[1]);
    if (!ledger) {
        std::fprintf(stderr, "%s\n", ledger.error().message.c_str());
        return 3;
    }
    const int count = std::atoi(argv[2]);
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        quillan::LedgerRecord r;
        // The end lies 12 s ahead of the real clock; nothing waits for it, but start, end and
        // duration agree with each other.
        r.started_ms = quillan::utc_now_ms();
        r.ended_ms = r.started_ms + 12000;
        r.duration_ms = 12000;
        r.operation = "update";
        r.options = "{\"baud\":115200,\"verify\":true}";
        r.quillan_version = "1.1";
        // Cycles through eight port names, ttyUSB0 to ttyUSB7, so record 8 uses the first one
        // again.
        r.port = "/dev/ttyUSB" + std::to_string(i % 8);
        r.board_id = "0123456789abcdef01234567";
        r.version_before = "APP 1.0";
        r.version_after = "APP 1.1";
        r.image_name = "fw.hex";
        r.image_format = "hex";
        r.image_start = 0x08010200;
        r.image_end = 0x08030200;
        // Matches the range above: 0x08030200 - 0x08010200 = 0x20000, or 131072 bytes.
        r.image_size = 0x20000;
        r.image_sha256 = std::string(64, 'a');
        r.image_crc32 = 0x12345678;
        r.status = 1;
        r.link = {2100, 3, 1, 0, 0, 290000, 280000};
        // The clock starts only once the record is filled in, so building its strings is not
        // counted.
        const auto t0 = std::chrono::steady_clock::now();
        const auto kept = ledger->record(r);
        const auto t1 = std::chrono::steady_clock::now();
        // A spooled record counts as not stored and ends the run, so its time never mixes with
        // those of records that were.
        if (!kept || kept->spooled) {
            std::fprintf(stderr, "record %d not stored\n", i);
            return 3;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // Both figures are picked by index from the sorted times, without interpolation: 1000 records
    // give entries 500 and 990, and an even count takes the upper of the two middle values.
    std::printf("%.0f %.0f\n", us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]);
    return 0;
}
