// The frames tool, run as a program: its output formats, files and errors.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "known_frames.h"
#include "output.h"
#include "picture.h"
#include "renderer.h"
#include "sha256.h"
#include "subprocess.h"

namespace lumvex {
namespace {

namespace fs = std::filesystem;
using test::RunProcess;

constexpr const char* kFrame0 = test::kFrame0Sha256;
constexpr const char* kFrame29 = test::kFrame29Sha256;

std::string Digest(const std::string& bytes, size_t from = 0, size_t size = kFrameBytes) {
  return test::Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()) + from, size);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FramesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = fs::temp_directory_path() /
           ("lumvex-frames-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(fDir);
    fs::create_directories(fDir);
  }
  void TearDown() override { fs::remove_all(fDir); }

  static test::ProcessResult Frames(std::vector<std::string> args) {
    args.insert(args.begin(), LUMVEX_FRAMES);
    return RunProcess(args);
  }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fDir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path fDir;
};

TEST_F(FramesTool, DefaultIsFrameZeroOnStandardOutput) {
  const auto r = Frames({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size(), size_t{kFrameBytes});
  EXPECT_EQ(Digest(r.out), kFrame0);
}

TEST_F(FramesTool, BgraFramesInOrderToAFile) {
  const fs::path out = fDir / "frames.bgra";
  const auto r = Frames({"--first", "28", "--count", "3", "--output", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string bytes = ReadFile(out);
  ASSERT_EQ(bytes.size(), size_t{3 * kFrameBytes});
  EXPECT_EQ(Digest(bytes, kFrameBytes), kFrame29);
  // Nothing but the finished file is left in the folder.
  EXPECT_EQ(Listing(), std::vector<std::string>{"frames.bgra"});
  // The same frame reached directly.
  const auto single = Frames({"--first=29"});
  EXPECT_EQ(Digest(single.out), kFrame29);
}

TEST_F(FramesTool, DevicesAreWrittenNotReplaced) {
  const auto r = Frames({"--count", "2", "--output", "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FramesTool, FarFramesMatchTheCameraAdvancedThatFar) {
  // Frame 16,777,216 is the first after the camera has stopped moving at
  // y = -2^24; from there on only its turn changes the picture.
  const auto r = Frames({"--first", "16777215", "--count", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), size_t{3 * kFrameBytes});
  BuildRayTable();
  FrameState s;
  s.Skip(16777215);
  std::vector<uint8_t> pixels(kFrameBytes);
  for (int i = 0; i < 3; ++i) {
    s.Advance();
    RenderFrameScalar(s, pixels.data());
    EXPECT_EQ(Digest(r.out, size_t{kFrameBytes} * i), test::Sha256Hex(pixels.data(), pixels.size()))
        << "frame " << 16777215 + i;
  }
  EXPECT_EQ(s.cameraPos.y, -16777216.0f);
}

// Reads a PNG written by the tool as 8-bit RGB rows; `format` is the
// file's own format as libpng reports it.
struct Png {
  png_uint_32 width = 0, height = 0, format = 0;
  std::vector<uint8_t> rgb;
};

Png ReadPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Png result;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return result;
  result.format = image.format;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return result;
  result.width = image.width;
  result.height = image.height;
  result.rgb = std::move(rgb);
  return result;
}

TEST_F(FramesTool, PngSequenceIsTheScaledFrame) {
  const auto r = Frames({"--format", "png", "--first", "28", "--count", "2", "--scale", "3",
                         "--output", fDir / "f%04d.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(), (std::vector<std::string>{"f0028.png", "f0029.png"}));
  const Png png = ReadPng(fDir / "f0029.png");
  ASSERT_EQ(png.width, 600u);
  ASSERT_EQ(png.height, 300u);
  EXPECT_EQ(png.format, PNG_FORMAT_RGB);
  const std::string bgra = Frames({"--first", "29"}).out;
  ASSERT_EQ(bgra.size(), size_t{kFrameBytes});
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 600; ++x) {
      const uint8_t* px = &png.rgb[(size_t{600} * y + x) * 3];
      const char* src = &bgra[((y / 3) * kFrameWidth + x / 3) * 4];
      ASSERT_EQ(px[0], uint8_t(src[2])) << x << "," << y;
      ASSERT_EQ(px[1], uint8_t(src[1])) << x << "," << y;
      ASSERT_EQ(px[2], uint8_t(src[0])) << x << "," << y;
    }
  }
}

TEST_F(FramesTool, SinglePngWithoutNumber) {
  const auto r = Frames({"--format=png", "--output", fDir / "one.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(), std::vector<std::string>{"one.png"});
  EXPECT_EQ(ReadPng(fDir / "one.png").width, 200u);
}

TEST_F(FramesTool, SquareAndSize) {
  const std::string frame = Frames({"--first", "29"}).out;
  ASSERT_EQ(frame.size(), size_t{kFrameBytes});
  // The square is the frame's middle 100 columns.
  const auto square = Frames({"--first", "29", "--square"});
  ASSERT_EQ(square.status, 0) << square.err;
  ASSERT_EQ(square.out.size(), size_t{100 * 100 * 4});
  for (int y = 0; y < 100; ++y)
    ASSERT_EQ(square.out.substr(size_t{400} * y, 400),
              frame.substr((size_t{200} * y + 50) * 4, 400));
  // The frame's own size changes nothing; half the size averages 2 x 2 pixels.
  EXPECT_EQ(Frames({"--first", "29", "--size", "200x100"}).out, frame);
  const std::string half = Frames({"--first", "29", "--size=100x50"}).out;
  ASSERT_EQ(half.size(), size_t{100 * 50 * 4});
  for (size_t i = 0; i < half.size(); ++i) {
    const size_t x = i / 4 % 100, y = i / 400, b = i % 4;
    int sum = 0;
    for (size_t dy = 0; dy < 2; ++dy)
      for (size_t dx = 0; dx < 2; ++dx)
        sum += uint8_t(frame[((2 * y + dy) * 200 + 2 * x + dx) * 4 + b]);
    ASSERT_EQ(uint8_t(half[i]), (sum + 2) / 4) << "byte " << i;
  }
  // The icon's form: a square PNG of the size asked for.
  const auto r =
      Frames({"--square", "--size", "48x48", "--format", "png", "--output", fDir / "icon.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Png png = ReadPng(fDir / "icon.png");
  EXPECT_EQ(png.width, 48u);
  EXPECT_EQ(png.height, 48u);
}

TEST(ResampleArea, WeighsEachSourcePixelByItsShare) {
  struct Case {
    std::vector<uint8_t> row;  // one row of one-byte pixels in the first byte
    int32_t width;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      // 3 to 2: thirds and two-thirds of the middle pixel.
      {{0, 30, 60}, 2, {10, 50}},
      // A half rounds up.
      {{0, 1}, 1, {1}},
      // Enlarging repeats pixels, and blends where an output pixel straddles two.
      {{0, 90}, 3, {0, 45, 90}},
      {{7}, 4, {7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    Picture source{static_cast<int32_t>(c.row.size()), 1, {}};
    for (uint8_t v : c.row) source.bgra.insert(source.bgra.end(), {v, 255, 0, 0});
    const Picture out = ResampleArea(source, c.width, 2);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, 2);
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < c.width; ++x) {
        const uint8_t* px = &out.bgra[(size_t(y) * c.width + x) * 4];
        EXPECT_EQ(px[0], c.expected[size_t(x)]) << "pixel " << x << " of " << c.width;
        EXPECT_EQ(px[1], 255);
        EXPECT_EQ(px[2] | px[3], 0);
      }
    }
  }
}

TEST_F(FramesTool, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string mentions;
  };
  const std::string dir = fDir;
  const Case cases[] = {
      {{"--frist", "3"}, 2, "--frist"},
      {{"--first", "-1"}, 2, "negative"},
      {{"--first", "12x"}, 2, "12x"},
      {{"--count", ""}, 2, "--count"},
      {{"--count", "99999999999999999999"}, 2, "--count"},
      {{"--count"}, 2, "needs a value"},
      {{"--format", "jpeg"}, 2, "jpeg"},
      {{"--scale", "0", "--format", "png", "--output", dir + "/a.png"}, 2, "--scale"},
      {{"--scale", "17", "--format", "png", "--output", dir + "/a.png"}, 2, "--scale"},
      {{"--format", "png", "--count", "2", "--output", dir + "/a.png"}, 2, "%d"},
      {{"--format", "png", "--output", dir + "/a%s.png"}, 2, "%"},
      {{"--format", "png", "--output", dir + "/a%d%d.png"}, 2, "more than one"},
      {{"stray"}, 2, "stray"},
      {{"--size", "0x5"}, 2, "--size"},
      {{"--size", "48"}, 2, "48"},
      {{"--size", "4097x1"}, 2, "4096"},
      {{"--size", "8x8y"}, 2, "8x8y"},
      {{"--size", "8x8", "--scale", "2"}, 2, "--scale"},
      {{"--output", dir + "/missing/out.bgra"}, 1, "missing/out.bgra"},
      {{"--output", dir}, 1, "folder"},
      {{"--format", "png", "--output", dir + "/missing/f%d.png"}, 1, "missing"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto r = Frames(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // One line, naming the problem.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  }
  EXPECT_TRUE(Listing().empty());
}

TEST_F(FramesTool, InterruptedRunLeavesNoFile) {
  const std::string out = fDir / "long.bgra";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(LUMVEX_FRAMES, LUMVEX_FRAMES, "--count", "100000", "--output", out.c_str(), nullptr);
    _exit(127);
  }
  // Wait until the temporary file exists, then interrupt the run.
  for (int i = 0; i < 500 && Listing().empty(); ++i) usleep(10000);
  ASSERT_FALSE(Listing().empty());
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_TRUE(Listing().empty());
}

TEST_F(FramesTool, Help) {
  const auto r = Frames({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: lumvex-frames"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(FramePattern, Expansion) {
  struct Case {
    const char* pattern;
    int64_t frame;
    const char* expected;
  };
  const Case cases[] = {
      {"f%d.png", 7, "f7.png"},  {"f%05d.png", 42, "f00042.png"}, {"f%3d.png", 5, "f  5.png"},
      {"100%%-%d", 3, "100%-3"}, {"%02d", 12345, "12345"},        {"plain.png", 9, "plain.png"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto p = FramePattern::Parse(c.pattern, &error);
    ASSERT_TRUE(p) << c.pattern << ": " << error;
    EXPECT_EQ(p->Format(c.frame), c.expected);
  }
  std::string error;
  EXPECT_FALSE(FramePattern::Parse("a%", &error));
  EXPECT_FALSE(FramePattern::Parse("a%-5d", &error));
  EXPECT_FALSE(FramePattern::Parse("a%x", &error));
}

}  // namespace
}  // namespace lumvex
