/*
 * Reduces the boards' exit statuses to one: 2 and 2 give 2, while 1 and 2 give EXIT_FAILED.
 */
#include "report/run_summary.h"

#include <algorithm>

#include "report/exit_status.h"

uint8_t combined_status(std::span<const uint8_t> statuses)
{
    // front() below needs an element.
    if (statuses.empty()) return EXIT_FAILED;
    const uint8_t first = statuses.front();
    return std::all_of(statuses.begin(), statuses.end(), [first](uint8_t s) { return s == first; }) ? first
                                                                                                    : EXIT_FAILED;
}
