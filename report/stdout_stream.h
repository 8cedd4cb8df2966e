// Standard output handed to a machine-readable stream: the stream keeps what
// standard output was, and descriptor 1 from then on writes where standard
// error does, so that every console print lands there unchanged.
#pragma once

#include <cstdio>

// The stream over the former standard output (binary), or null on failure.
std::FILE* take_stdout_for_stream();
