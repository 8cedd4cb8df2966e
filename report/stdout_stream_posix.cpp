/*
 * Moves standard output to a new descriptor and points descriptor 1 at standard error.
 */
#include "report/stdout_stream.h"

#include <fcntl.h>
#include <unistd.h>

std::FILE* take_stdout_for_stream()
{
    // Buffered text must reach the old output before descriptor 1 changes.
    std::fflush(stdout);
    const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) return nullptr;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(kept);
        return nullptr;
    }
    std::FILE* f = fdopen(kept, "w");
    if (f == nullptr) close(kept);
    return f;
}
