#include "report/stdout_stream.h"

#include <fcntl.h>
#include <io.h>

std::FILE* take_stdout_for_stream()
{
    std::fflush(stdout);
    const int kept = _dup(1);
    if (kept < 0) return nullptr;
    if (_dup2(2, 1) != 0) {
        _close(kept);
        return nullptr;
    }
    // Lines end in "\n" alone, as on every other system.
    _setmode(kept, _O_BINARY);
    std::FILE* f = _fdopen(kept, "wb");
    if (f == nullptr) _close(kept);
    return f;
}
