// The image of an update: loaded and checked once, before any port opens, so
// that every board of the run gets the same bytes and a bad or unreadable
// file leaves every board untouched.
#pragma once

#include <optional>
#include <string>

#include "quillan/image.h"

struct RunOptions;
class ConsoleOut;

// Whether the run's operation is an update, the one that sends an image.
bool is_update_run(const RunOptions& options);
// The image, or empty after the console was told why it cannot be used.
std::optional<quillan::Image> load_run_image(const RunOptions& options, ConsoleOut& console);
// "Image fw.bin: 12416 bytes, CRC-32 0x5D9A3C11", for the summary.
std::string image_line(const RunOptions& options, const quillan::Image& image);
