/*
 * Fills one address range piece by piece, with one bit per byte to refuse a second write to the
 * same place, and hands over the bytes cut off behind the highest one put.
 */
#include "device/image_area.h"

#include <algorithm>

namespace quillan::detail {

ImageArea::Placed ImageArea::put(uint64_t address, std::span<const uint8_t> bytes)
{
    if (bytes.empty()) return {Put::ok, 0};
    // The tests run in this order so that no subtraction wraps, and no sum is formed that could
    // overflow.
    if (address < base_ || address - base_ > size_ || bytes.size() > size_ - (address - base_))
        return {Put::outside, 0};
    if (given_.empty()) {
        given_.assign((size_ + 7) / 8, 0);
        bytes_.assign(size_, 0xFF);
    }
    const auto from = static_cast<uint32_t>(address - base_);
    const auto count = static_cast<uint32_t>(bytes.size());
    for (uint32_t at = from; at < from + count; ++at)
        if (given_[at / 8] & (1u << (at % 8))) return {Put::overlap, base_ + at};
    for (uint32_t at = from; at < from + count; ++at) given_[at / 8] = static_cast<uint8_t>(given_[at / 8] | 1u << (at % 8));
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + from);
    end_ = std::max(end_, from + count);
    return {Put::ok, 0};
}

std::vector<uint8_t> ImageArea::take()
{
    bytes_.resize(end_);
    given_.clear();
    end_ = 0;
    return std::move(bytes_);
}

}  // namespace quillan::detail
