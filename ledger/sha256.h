// SHA-256 (FIPS 180-4): the ledger's image and file digests and its chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillan::detail {

class Sha256 {
public:
    Sha256();
    void add(std::span<const uint8_t> bytes);
    void add(std::string_view text);
    // Ends the digest; the object is then spent.
    std::array<uint8_t, 32> finish();
    // The digest as 64 lower-case hex digits.
    std::string finish_hex();

private:
    void block(const uint8_t* p);

    std::array<uint32_t, 8> h_;
    std::array<uint8_t, 64> buf_{};
    size_t used_ = 0;
    uint64_t total_ = 0;
};

std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view text);
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace quillan::detail
