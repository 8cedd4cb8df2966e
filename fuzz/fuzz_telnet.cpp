// Arbitrary server byte streams into the Telnet/RFC 2217 codec, whole and
// split at a point the input chooses: decoded data never outgrows its input,
// the same stream gives the same data however it is split, the outbox holds
// only whole commands within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/telnet.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

std::vector<uint8_t> decode_in(telnet::Codec& c, const uint8_t* data, size_t size, size_t split)
{
    std::vector<uint8_t> out;
    for (const auto& [from, to] : {std::pair{size_t{0}, split}, std::pair{split, size}}) {
        // A heap buffer of exactly the input's size: any store beyond it is seen.
        std::vector<uint8_t> part(data + from, data + to);
        const size_t n = c.decode(part);
        if (n > part.size()) std::abort();
        out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(n));
        if (c.outbox().size() > telnet::Codec::OUTBOX_SIZE) std::abort();
        // Negotiation answers are three bytes each; nothing else is queued here.
        if (c.outbox().size() % 3 != 0) std::abort();
        c.clear_outbox();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t split = data[0] % size;
    telnet::Codec whole, parts;
    whole.start();
    parts.start();
    whole.clear_outbox();
    parts.clear_outbox();
    const auto a = decode_in(whole, data + 1, size - 1, 0);
    const auto b = decode_in(parts, data + 1, size - 1, split > 0 ? split - 1 : 0);
    if (a != b) std::abort();
    if (whole.settings_answered() != parts.settings_answered()) std::abort();
    if (whole.com_port_accepted() != parts.com_port_accepted()) std::abort();
    return 0;
}
