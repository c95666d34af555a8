// The 32-bit x86 build renders the same bytes as the 64-bit one: the place
// where single-precision code would silently change its results if any
// intermediate were kept in extended precision.
#include <gtest/gtest.h>

#include <string>

#include "subprocess.h"

namespace {

using lumvex::test::RunProcess;

TEST(LegacyFrames, LegacyToolIsA32BitProgram) {
  const auto r = RunProcess({"/usr/bin/file", "-L", LUMVEX_FRAMES_LEGACY});
  if (r.status == 127) GTEST_SKIP() << "file(1) is not installed";
  EXPECT_NE(r.out.find("ELF 32-bit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Intel 80386"), std::string::npos) << r.out;
}

TEST(LegacyFrames, IdenticalBytes) {
  struct Range {
    const char* first;
    const char* count;
  };
  // The first frames, the face crossings at y = -30, -60, -90, the 2^31
  // overflow point of a 32-bit rate product, a spread of later frames, and
  // the frames around the point where the camera stops moving.
  const Range ranges[] = {
      {"0", "31"},      {"59", "1"},       {"89", "1"},       {"2148", "1"},
      {"1000", "2"},    {"12345", "1"},    {"99999", "1"},    {"543210", "1"},
      {"4000000", "1"}, {"16777214", "4"}, {"33554432", "1"},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(::testing::Message() << "--first " << r.first << " --count " << r.count);
    const auto native = RunProcess({LUMVEX_FRAMES, "--first", r.first, "--count", r.count});
    const auto legacy = RunProcess({LUMVEX_FRAMES_LEGACY, "--first", r.first, "--count", r.count});
    ASSERT_EQ(native.status, 0) << native.err;
    ASSERT_EQ(legacy.status, 0) << legacy.err;
    ASSERT_EQ(native.out.size(), std::stoul(r.count) * 80000);
    EXPECT_TRUE(native.out == legacy.out);
  }
}

}  // namespace
