// Arbitrary command lines into parse_options: the input is split at zero
// bytes into the arguments behind the program name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args{"quillan"};
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(cur);

    // The scanner permutes the argument list and the record refers to its
    // strings: both live until the checks below are done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    RunOptions o;
    const int result = parse_options(static_cast<int>(args.size()), argv.data(), o);
    if (result != 0 && result != 1) std::abort();
    if (result == 0) {
        // What a run that may go on can rely on.
        if (!rate_offered(o.baud)) std::abort();
        if (o.verify && !o.update && !o.put_file && !o.get_file) std::abort();
        if (o.read_memory && !o.length_given) std::abort();
        if (o.read_memory && o.update) std::abort();
        if (!o.port_name || !o.file_name) std::abort();
    }
    return 0;
}
