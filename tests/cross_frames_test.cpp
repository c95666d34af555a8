// A build for another architecture renders the same bytes as this one: the place where
// single-precision code would silently change its results if any intermediate were kept
// in extended precision, fused into a multiply-add, or rounded by another library's
// sine. Built once for each such build, with the path of its frames tool
// (LUMVEX_CROSS_FRAMES), what file(1) calls its programs (LUMVEX_CROSS_ELF, a comma
// between the words to find) and the emulator that runs it, if any (LUMVEX_CROSS_RUNNER).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace {

using lumvex::test::RunProcess;

// The other build's frames tool with `args`, through its emulator where it has one.
lumvex::test::ProcessResult RunCrossFrames(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (std::string(LUMVEX_CROSS_RUNNER) != "") argv.push_back(LUMVEX_CROSS_RUNNER);
  argv.push_back(LUMVEX_CROSS_FRAMES);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

TEST(CrossBuildFrames, ToolIsAProgramOfItsArchitecture) {
  const auto r = RunProcess({"/usr/bin/file", "-L", LUMVEX_CROSS_FRAMES});
  if (r.status == 127) GTEST_SKIP() << "file(1) is not installed";
  std::istringstream words(LUMVEX_CROSS_ELF);
  for (std::string word; std::getline(words, word, ',');)
    EXPECT_NE(r.out.find(word), std::string::npos) << r.out;
}

TEST(CrossBuildFrames, IdenticalBytes) {
  struct Range {
    const char* first;
    const char* count;
  };
  // The first frames, the face crossings at y = -30, -60, -90, the 2^31
  // overflow point of a 32-bit rate product, a spread of later frames, and
  // the frames around the point where the camera stops moving. This build's tool traces
  // them on one thread and the other build's on several.
  const Range ranges[] = {
      {"0", "31"},      {"59", "1"},       {"89", "1"},       {"2148", "1"},
      {"1000", "2"},    {"12345", "1"},    {"99999", "1"},    {"543210", "1"},
      {"4000000", "1"}, {"16777214", "4"}, {"33554432", "1"},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(::testing::Message() << "--first " << r.first << " --count " << r.count);
    const auto native = RunProcess({LUMVEX_FRAMES, "--first", r.first, "--count", r.count, "--threads", "1"});
    const auto cross = RunCrossFrames({"--first", r.first, "--count", r.count, "--threads", "3"});
    ASSERT_EQ(native.status, 0) << native.err;
    ASSERT_EQ(cross.status, 0) << cross.err;
    ASSERT_EQ(native.out.size(), std::stoul(r.count) * 80000);
    EXPECT_TRUE(native.out == cross.out);
  }
}

}  // namespace
