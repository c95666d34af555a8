// The 32-bit x86 build renders the same bytes as the 64-bit one: the place
// where single-precision code would silently change its results if any
// intermediate were kept in extended precision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subprocess.h"

namespace {

using lumvex::test::RunProcess;

TEST(LegacyFrames, LegacyToolIsA32BitProgram) {
  const auto r = RunProcess({"/usr/bin/file", "-L", LUMVEX_FRAMES_LEGACY});
  if (r.status == 127) GTEST_SKIP() << "file(1) is not installed";
  EXPECT_NE(r.out.find("ELF 32-bit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Intel 80386"), std::string::npos) << r.out;
}

// Its usage and its messages, those of the arguments and of the output alike.
TEST(LegacyFrames, GoesByItsOwnName) {
  const std::string name = "lumvex-frames-legacy";
  const auto help = RunProcess({LUMVEX_FRAMES_LEGACY, "--help"});
  EXPECT_TRUE(help.out.starts_with("usage: " + name + " [")) << help.out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--output", "/nonexistent/out.bgra"}}) {
    std::vector<std::string> argv = {LUMVEX_FRAMES_LEGACY};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = RunProcess(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.err.starts_with(name + ": ")) << r.err;
  }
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
