// The length of an open file in 64 bits, whatever the C library's long is.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quillan::detail {

// UINT64_MAX when the system cannot tell.
uint64_t file_size64(std::FILE* file);

}  // namespace quillan::detail
