// Highway's AVX-512 code builds masks with BZHI on 64-bit values, which 32-bit x86 has
// no intrinsic for. Here it is formed from two 32-bit halves; Highway passes it counts
// below 256 only, of which BZHI reads the low 8 bits.
#pragma once

#if defined(__i386__)
#include <cstdint>

inline uint64_t _bzhi_u64(uint64_t bits, unsigned count) {  // NOLINT: the intrinsic's name
  count &= 0xFF;
  return count >= 64 ? bits : bits & ((uint64_t{1} << count) - 1);
}
#endif
