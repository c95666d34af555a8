// Highway's AVX-512 code builds masks with BZHI on 64-bit values, which 32-bit x86 has
// no intrinsic for. Here it is plain 64-bit arithmetic with BZHI's result: the bits below
// the count, which BZHI reads from the low 8 bits, and all of them from a count of 64 on.
#pragma once

#if defined(__i386__)
#include <cstdint>

inline uint64_t _bzhi_u64(uint64_t bits, unsigned count) {  // NOLINT: the intrinsic's name
  count &= 0xFF;
  return count >= 64 ? bits : bits & ((uint64_t{1} << count) - 1);
}
#endif
