// The flash area an image file fills, record by record or section by section:
// 0xFF in the gaps, every byte given at most once, nothing outside the area.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillan::detail {

class ImageArea {
public:
    enum class Put : uint8_t { ok, outside, overlap };
    struct Placed {
        Put result;
        uint32_t overlap_at;  // with overlap: the first address given before
    };

    ImageArea(uint32_t base, uint32_t size) : base_(base), size_(size) {}

    // Puts bytes from `address` on; nothing is put unless all of them fit
    // and none was given before.
    Placed put(uint64_t address, std::span<const uint8_t> bytes);
    uint32_t first() const { return base_; }
    uint32_t last() const { return base_ + (size_ - 1); }
    // Whether any byte has been put.
    bool empty() const { return end_ == 0; }
    // The area from its first address up to the last byte put.
    std::vector<uint8_t> take();

private:
    uint32_t base_;
    uint32_t size_;
    // Made at the first put: a file refused early costs no area.
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> given_;  // one bit per area byte
    uint32_t end_ = 0;            // one past the last byte put, from base
};

}  // namespace quillan::detail
