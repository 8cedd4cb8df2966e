/*
 * Stamps are looked up by a linear scan of the filled slots; remembering one already held replaces
 * its CRC in place, so no stamp takes up two slots.
 */
#include "station/known_checksums.h"

namespace quillan::detail {

void KnownChecksums::remember(const FileStamp& stamp, uint32_t crc)
{
    for (size_t i = 0; i < count_; ++i)
        if (known_[i].stamp == stamp) {
            known_[i].crc = crc;
            return;
        }
    known_[next_] = {stamp, crc};
    // The ninth distinct stamp wraps to slot 0 and overwrites the first.
    next_ = (next_ + 1) % known_.size();
    if (count_ < known_.size()) ++count_;
}

std::optional<uint32_t> KnownChecksums::find(const FileStamp& stamp) const
{
    for (size_t i = 0; i < count_; ++i)
        if (known_[i].stamp == stamp) return known_[i].crc;
    return std::nullopt;
}

}  // namespace quillan::detail
