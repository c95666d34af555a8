// The fuzz target's differential check without libFuzzer: seeded random inputs of every
// mode, fed to its entry point, which aborts at the first difference between
// TracePixel and the batched tracer on any SIMD target this CPU runs. For builds where
// libFuzzer cannot run, such as one under an emulator.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(TracerReplay, RandomInputsOfEveryModeMatch) {
  std::mt19937 rng(1);
  // Sizes from a bare header to a full 64 directions, and a partial last direction.
  std::uniform_int_distribution<size_t> size(1 + 7 * 4, 1 + 7 * 4 + 64 * 12 + 5);
  for (int i = 0; i < 160; ++i) {
    std::vector<uint8_t> input(size(rng));
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(rng());
    input[0] = static_cast<uint8_t>(i % 16);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
