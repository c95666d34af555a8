// Buckets for counting values of any size in bounded memory: one for each whole value
// below 2^(SubBits + 1), then 2^SubBits to an octave, so that every value in a bucket is
// within a 2^-SubBits part of the bucket's lowest. Values from 2^(Octaves + SubBits + 1)
// on all share the last bucket.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace lumvex::kit {

template <int SubBits, int Octaves>
struct LogBuckets {
  static constexpr size_t kCount = static_cast<size_t>(Octaves + 2) << SubBits;

  static size_t Of(uint64_t value) {
    constexpr uint64_t kExact = uint64_t{2} << SubBits;
    if (value < kExact) return static_cast<size_t>(value);
    value = std::min(value, (uint64_t{1} << (Octaves + SubBits + 1)) - 1);
    const int shift = std::bit_width(value) - 1 - SubBits;
    return (static_cast<size_t>(shift) << SubBits) + static_cast<size_t>(value >> shift);
  }
  // The bucket holds the values Lowest(b) ... Lowest(b) + Width(b) - 1.
  static uint64_t Lowest(size_t bucket) {
    const int shift = Shift(bucket);
    return static_cast<uint64_t>(bucket - (static_cast<size_t>(shift) << SubBits)) << shift;
  }
  static uint64_t Width(size_t bucket) { return uint64_t{1} << Shift(bucket); }

 private:
  static int Shift(size_t bucket) {
    constexpr size_t kExact = size_t{2} << SubBits;
    return bucket < kExact ? 0 : static_cast<int>(bucket >> SubBits) - 1;
  }
};

}  // namespace lumvex::kit
