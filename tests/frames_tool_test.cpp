// The frames tool, run as a program: its output formats, files and errors.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framepattern.h"
#include "known_frames.h"
#include "common/outfile.h"
#include "picture.h"
#include "frozen_thread.h"
#include "quota_group.h"
#include "renderer.h"
#include "sha256.h"
#include "subprocess.h"
#include "testfolder.h"

namespace lumvex {
namespace {

namespace fs = std::filesystem;
using test::RunProcess;

constexpr const char* kFrame0 = test::kFrame0Sha256;
constexpr const char* kFrame29 = test::kFrame29Sha256;

std::string Digest(const std::string& bytes, size_t from = 0, size_t size = kFrameBytes) {
  return test::Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()) + from, size);
}

std::string ReadFile(const fs::path& p) { return test::ReadWhole(p); }

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder in the test's own, made afresh by each test.
fs::path FilesFolder() { return test::TestFolder() / "files"; }

class FramesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(fDir);
    fs::create_directories(fDir);
  }
  void TearDown() override { fs::remove_all(fDir); }

  static test::ProcessResult Frames(std::vector<std::string> args) {
    args.insert(args.begin(), LUMVEX_FRAMES);
    return RunProcess(args);
  }
  std::vector<std::string> Listing() const { return Names(fDir); }

  const fs::path fDir = FilesFolder();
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

// What a run writes: standard output, or with a "@" in its arguments, which stands for a
// folder of its own and a slash, the name and bytes of every file it made there.
std::string Written(const fs::path& folder, std::vector<std::string> args) {
  fs::create_directories(folder);
  for (std::string& a : args)
    if (const size_t at = a.find('@'); at != std::string::npos) a.replace(at, 1, folder / "");
  args.insert(args.begin(), LUMVEX_FRAMES);
  const auto r = RunProcess(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string files;
  for (const std::string& name : Names(folder)) files += name + "\n" + ReadFile(folder / name);
  return r.out + files;
}

// Every thread count writes the bytes of one thread, raw and PNG alike, over frames
// that include the hard ones: the face crossing at 29, those where the camera stops.
TEST_F(FramesTool, EveryThreadCountWritesTheSameBytes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> threads;
  };
  const Case cases[] = {
      {{"--first", "25", "--count", "9"}, {"2", "3", "7", "0"}},
      {{"--first", "16777213", "--count", "5"}, {"3"}},
      // More threads than frames.
      {{"--count", "5"}, {"64", "256"}},
      {{"--first", "27", "--count", "5", "--square", "--size", "37x23"}, {"4"}},
      {{"--format", "png", "--first", "27", "--count", "5", "--scale", "2", "--output", "@f%d.png"},
       {"2", "7", "64"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--threads", "1"});
    const std::string one = Written(fDir / "1", args);
    ASSERT_FALSE(one.empty());
    for (const std::string& threads : c.threads) {
      args.back() = threads;
      EXPECT_TRUE(Written(fDir / threads, args) == one) << "--threads " << threads;
    }
    fs::remove_all(fDir);
  }
}

// The most threads that a long run of the tool with `args` has over its first second,
// when it starts them all, started in `group` when one is given; the run is then ended.
int MostThreadsOfARun(const std::vector<std::string>& args, test::QuotaGroup* group = nullptr) {
  std::vector<std::string> argv = {LUMVEX_FRAMES, "--count", "1000000", "--output", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  if (group != nullptr && !group->Enter()) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  if (group != nullptr && !group->Leave()) return -1;
  // Only the program's own threads count: until the child has run execv() it is this test
  // process's copy, which under ThreadSanitizer starts a thread of the runtime's own after
  // fork() (and that copy runs slowly in a group with little CPU time). The program is
  // known by its arguments, which an emulator that runs it also carries.
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string own = std::string("--count") + '\0' + "1000000" + '\0';
  int most = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (test::ReadWhole(proc + "/cmdline").find(own) == std::string::npos) continue;
    const std::string status = test::ReadWhole(proc + "/status");
    const size_t at = status.find("\nThreads:");
    if (at != std::string::npos) most = std::max(most, std::atoi(status.c_str() + at + 9));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return most;
}

// --threads 0 in a cgroup whose quota is one CPU's time traces on the main thread alone,
// as --threads 1 does, whatever the cores.
TEST_F(FramesTool, ThreadsZeroCountsTheCpuQuota) {
  test::QuotaGroup group(100000, 100000);
  if (!group.Missing().empty()) GTEST_SKIP() << group.Missing();
  const int one = MostThreadsOfARun({"--threads", "1"});
  ASSERT_LT(one, MostThreadsOfARun({"--threads", "2"})) << "a run's workers are not counted";
  EXPECT_EQ(MostThreadsOfARun({"--threads", "0"}, &group), one);
  EXPECT_EQ(MostThreadsOfARun({}, &group), one) << "the default, --threads 0";
}

TEST_F(FramesTool, KnownFramesOnFourThreads) {
  const auto r = Frames({"--count", "30", "--threads", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), size_t{30 * kFrameBytes});
  EXPECT_EQ(Digest(r.out), kFrame0);
  EXPECT_EQ(Digest(r.out, size_t{29} * kFrameBytes), kFrame29);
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
  CameraState s;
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
      {{"--threads", "257"}, 2, "--threads"},
      {{"--threads", "-1"}, 2, "--threads"},
      {{"--threads", "x"}, 2, "'x'"},
      {{"--threads="}, 2, "--threads"},
      // Given twice, each option is refused, as lumvex refuses it.
      {{"--first", "1", "--first", "1"}, 2, "--first is given twice"},
      {{"--count=1", "--count", "2"}, 2, "--count is given twice"},
      {{"--format", "png", "--format=bgra"}, 2, "--format is given twice"},
      {{"--output", dir + "/a", "--output", dir + "/b"}, 2, "--output is given twice"},
      {{"--scale", "2", "--scale", "3"}, 2, "--scale is given twice"},
      {{"--size", "8x8", "--size", "9x9"}, 2, "--size is given twice"},
      {{"--threads", "2", "--threads=2"}, 2, "--threads is given twice"},
      {{"--square", "--square"}, 2, "--square is given twice"},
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

// The status as RunProcess gives it, or -1 when it has not ended in time.
int Wait(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) return -1;
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// How a script might start the tool: standard output redirected, signals
// ignored as nohup and `&` leave them, signals sent during the run.
enum class Stdout { Null, File, Full, Closed };

struct ScriptCase {
  std::string what;
  std::vector<std::string> args;  // a leading "@" stands for the run's folder and a slash
  Stdout out = Stdout::Null;
  std::vector<int> ignored = {};  // inherited as "ignore"
  // Sent once the temporary file exists; all but the last leave the run going.
  std::vector<int> sent = {};
  int status = 0;             // exit status, or 128 + signal
  std::string mentions = {};  // in the one line on standard error; "@" is the run's folder
  // Where frame 0 must be: "-" is the file standard output went to, else a
  // name in the run's folder, which then holds nothing else it did not hold before.
  std::string frames = {};
  std::string link = {};  // made first in the folder, to `linkTo`; left as it was
  std::string linkTo = "/proc/self/fd/1";
  bool errClosed = false;  // standard error closed (2>&-): nothing said
  // Made first in the folder with `mode` (as root, with another owner), which it keeps.
  std::string existing = {};
  mode_t mode = 0;
  // The folder is read-only, for a user other than root.
  bool readOnlyFolder = false;
  std::string absent = {};  // a path that must not exist afterwards
  std::string program = LUMVEX_FRAMES;
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.what; }

std::vector<ScriptCase> ScriptCases() {
  const std::vector<std::string> longRun = {"--count", "100000", "--output", "@out"};
  const std::string inDev = "/dev/lumvex-frames-test-" + std::to_string(getpid());
  std::vector<ScriptCase> cases = {
      // A private link stands for /dev/stdout, so that a run as root never puts the
      // real one at risk.
      {.what = "--output /dev/stdout > file",
       .args = {"--output", "@stdout"},
       .out = Stdout::File,
       .frames = "-",
       .link = "stdout"},
      {.what = "--output /proc/self/fd/1 > file",
       .args = {"--output", "/proc/self/fd/1"},
       .out = Stdout::File,
       .frames = "-"},
      // A closed standard descriptor is held by /dev/null, which these names must not
      // open again for writing: the frames would vanish, and the run would claim success.
      {.what = "--output /dev/stdout >&-",
       .args = {"--output", "@stdout"},
       .out = Stdout::Closed,
       .status = 1,
       .mentions = "/stdout': Bad file descriptor",
       .link = "stdout"},
      {.what = "--output /proc/self/fd/1 >&-",
       .args = {"--output", "/proc/self/fd/1"},
       .out = Stdout::Closed,
       .status = 1,
       .mentions = "cannot write '/proc/self/fd/1': Bad file descriptor"},
      {.what = "--output /dev/fd/1 >&-",
       .args = {"--output", "/dev/fd/1"},
       .out = Stdout::Closed,
       .status = 1,
       .mentions = "cannot write '/dev/fd/1': Bad file descriptor"},
      {.what = "--output /dev/stderr 2>&-",
       .args = {"--output", "@stderr"},
       .status = 1,
       .link = "stderr",
       .linkTo = "/proc/self/fd/2",
       .errClosed = true},
      {.what = "a mode 0600 file rewritten",
       .args = {"--output", "@kept"},
       .frames = "kept",
       .existing = "kept",
       .mode = 0600},
      {.what = "a writable file in a read-only folder",
       .args = {"--output", "@file"},
       .status = 1,
       .mentions = "the folder '@' refused a temporary file",
       .existing = "file",
       .mode = 0666,
       .readOnlyFolder = true},
      {.what = "a 255-byte name",
       .args = {"--output", std::string("@").append(255, 'n')},
       .frames = std::string(255, 'n')},
      {.what = "a new name in /dev",
       .args = {"--output", inDev},
       .status = 1,
       .mentions = "system folder",
       .absent = inDev},
      {.what = "--first 2147483648", .args = {"--first", "2147483648"}, .status = 2},
      {.what = "--first 2147483647", .args = {"--first", "2147483647"}, .status = 2},
      {.what = "--first 9223372036854775806 --count 5",
       .args = {"--first", "9223372036854775806", "--count", "5"},
       .status = 2},
      {.what = "4 threads > /dev/full",
       .args = {"--threads", "4", "--count", "100"},
       .out = Stdout::Full,
       .status = 1,
       .mentions = "cannot write standard output: No space left on device"},
      {.what = "SIGTERM during file output on 4 threads",
       .args = {"--threads", "4", "--count", "100000", "--output", "@out"},
       .sent = {SIGTERM},
       .status = 128 + SIGTERM},
      {.what = "SIGHUP ignored by nohup",
       .args = longRun,
       .ignored = {SIGHUP},
       .sent = {SIGHUP, SIGTERM},
       .status = 128 + SIGTERM},
      {.what = "SIGINT ignored by & in a script",
       .args = longRun,
       .ignored = {SIGINT},
       .sent = {SIGINT, SIGTERM},
       .status = 128 + SIGTERM},
  };
  // SIGXFSZ ends nothing: a file past `ulimit -f` is a write that fails.
  cases.push_back({.what = "SIGXFSZ ignored", .args = longRun, .sent = {SIGXFSZ, SIGTERM},
                   .status = 128 + SIGTERM});
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                  SIGVTALRM, SIGPROF}) {
    cases.push_back({.what = std::string(sigabbrev_np(sig)) + " during file output",
                     .args = longRun,
                     .sent = {sig},
                     .status = 128 + sig});
  }
  // In both programs, help that cannot be written is a failure.
  for (const std::string program : {LUMVEX_FRAMES, LUMVEX}) {
    const std::string name = program.substr(program.rfind('/') + 1);
    cases.push_back({.what = name + " --help > /dev/full",
                     .args = {"--help"},
                     .out = Stdout::Full,
                     .status = 1,
                     .program = program});
    cases.push_back({.what = name + " --version >&-",
                     .args = {"--version"},
                     .out = Stdout::Closed,
                     .status = 1,
                     .program = program});
  }
  return cases;
}

// The user that a run as root becomes where root's rights would hide the failure.
constexpr uid_t kNobody = 65534;

class InScripts : public FramesTool, public ::testing::WithParamInterface<ScriptCase> {
 protected:
  InScripts() : fCase(GetParam()), fFolder(fDir / "run"), fRoot(geteuid() == 0) {}

  // The folder's first contents, as the case asks.
  void Prepare() {
    fs::create_directory(fFolder);
    if (!fCase.link.empty()) {
      fs::create_symlink(fCase.linkTo, fFolder / fCase.link);
      fBefore.push_back(fCase.link);
    }
    if (!fCase.existing.empty()) {
      const fs::path file = fFolder / fCase.existing;
      std::ofstream(file) << "old";
      ASSERT_EQ(chmod(file.c_str(), fCase.mode), 0);
      if (fRoot) {
        ASSERT_EQ(chown(file.c_str(), 1, 1), 0) << file;
      }
      fBefore.push_back(fCase.existing);
    }
    if (fCase.readOnlyFolder) {
      ASSERT_EQ(chmod(fFolder.c_str(), 0555), 0);
    }
  }

  // Starts the case's program, its standard error to a file; returns its pid.
  pid_t Start() const {
    std::vector<std::string> args = {fCase.program};
    for (const std::string& a : fCase.args)
      args.push_back(a.starts_with('@') ? fFolder / a.substr(1) : fs::path(a));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = fDir / "stdout", err = fDir / "stderr";
    const bool drop = fCase.readOnlyFolder && fRoot;
    // Opened while the path is surely reachable, before any rights are dropped.
    const int program = open(argv[0], O_PATH | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid != 0) {
      close(program);
      return pid;
    }
    for (int sig : fCase.ignored) std::signal(sig, SIG_IGN);
    // Signals that dump core leave no core file in the folder.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), STDERR_FILENO);
    if (fCase.out == Stdout::Closed) {
      close(STDOUT_FILENO);
    } else {
      const char* to = fCase.out == Stdout::File   ? out.c_str()
                       : fCase.out == Stdout::Full ? "/dev/full"
                                                   : "/dev/null";
      dup2(open(to, O_WRONLY | O_CREAT | O_TRUNC, 0666), STDOUT_FILENO);
    }
    // Last, so that no descriptor opened above takes its number.
    if (fCase.errClosed) close(STDERR_FILENO);
    if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(126);
    fexecve(program, argv.data(), environ);
    _exit(127);
  }

  // Sends the case's signals once the run writes its temporary file.
  void SendSignals(pid_t pid) {
    if (fCase.sent.empty()) return;
    const auto writing = [&] {
      return std::ranges::any_of(Names(fFolder),
                                 [](const std::string& n) { return n.starts_with('.'); });
    };
    for (int i = 0; i < 500 && !writing(); ++i) usleep(10000);
    EXPECT_TRUE(writing()) << "no temporary file";
    for (size_t i = 0; i < fCase.sent.size(); ++i) {
      kill(pid, fCase.sent[i]);
      if (i + 1 < fCase.sent.size()) {
        EXPECT_EQ(Wait(pid, std::chrono::milliseconds(300)), -1)
            << sigabbrev_np(fCase.sent[i]) << " ended it";
      }
    }
  }

  void CheckMessage() const {
    const std::string err = ReadFile(fDir / "stderr");
    const bool failed = (fCase.status == 1 || fCase.status == 2) && !fCase.errClosed;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), failed ? 1 : 0) << err;
    std::string mentions = fCase.mentions;
    if (const size_t at = mentions.find('@'); at != std::string::npos)
      mentions.replace(at, 1, fFolder.string());
    EXPECT_NE(err.find(mentions), std::string::npos) << err;
  }

  // The folder's contents, and what became of what it held.
  void CheckFolder() {
    if (!fCase.frames.empty()) {
      const std::string bytes =
          ReadFile(fCase.frames == "-" ? fDir / "stdout" : fFolder / fCase.frames);
      ASSERT_EQ(bytes.size(), size_t{kFrameBytes});
      EXPECT_EQ(Digest(bytes), kFrame0);
      if (fCase.frames != "-" && fCase.frames != fCase.existing) fBefore.push_back(fCase.frames);
    }
    // Nothing left behind, nothing replaced.
    std::sort(fBefore.begin(), fBefore.end());
    EXPECT_EQ(Names(fFolder), fBefore);
    if (!fCase.link.empty()) {
      EXPECT_TRUE(fs::is_symlink(fFolder / fCase.link));
      EXPECT_EQ(fs::read_symlink(fFolder / fCase.link), fCase.linkTo);
    }
    if (!fCase.existing.empty()) {
      struct stat st;
      ASSERT_EQ(stat((fFolder / fCase.existing).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, fCase.mode);
      if (fRoot) {
        EXPECT_TRUE(st.st_uid == 1 && st.st_gid == 1) << st.st_uid << ":" << st.st_gid;
      }
    }
  }

  const ScriptCase& fCase;
  const fs::path fFolder;
  const bool fRoot;
  std::vector<std::string> fBefore;
};

TEST_P(InScripts, BehavesAsAShellToolShould) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const pid_t pid = Start();
  ASSERT_GT(pid, 0);
  SendSignals(pid);
  const int status = Wait(pid, std::chrono::seconds(20));
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Writable again, so that it can be cleared away.
  chmod(fFolder.c_str(), 0755);
  EXPECT_EQ(status, GetParam().status);
  CheckMessage();
  CheckFolder();
  if (!GetParam().absent.empty()) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(GetParam().absent)));
    fs::remove(GetParam().absent);
  }
}

INSTANTIATE_TEST_SUITE_P(, InScripts, ::testing::ValuesIn(ScriptCases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Started with its standard descriptors closed, the tool gives none of their numbers to
// its output, which whatever it writes to standard output or error would otherwise go
// into. The output is a pipe that is not read, so that the run waits, open, to be looked at.
TEST_F(FramesTool, OutputTakesNoClosedStandardDescriptor) {
  const fs::path fifo = fDir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    execl(LUMVEX_FRAMES, LUMVEX_FRAMES, "--count", "1000", "--output", fifo.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto target = [&](const std::string& fd) {
    std::error_code error;
    return fs::read_symlink(proc + "/fd/" + fd, error).string();
  };
  // The pipe opened for writing: until the program runs, the child holds the reader.
  const auto writing = [&] {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(proc + "/fd", error)) {
      const std::string fd = e.path().filename();
      const std::string info = ReadFile(proc + "/fdinfo/" + fd);
      const size_t flags = info.find("flags:");
      if (target(fd) == fifo.string() && flags != std::string::npos &&
          (std::stoul(info.substr(flags + 6), nullptr, 8) & O_ACCMODE) == O_WRONLY)
        return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !writing(); ++i) usleep(10000);
  EXPECT_TRUE(writing()) << "the output was never opened";
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(target(fd), "/dev/null") << "descriptor " << fd;
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  close(reader);
}

// A run writing frames into a pipe, which it waits on while the pipe is not read.
class PipedRun {
 public:
  // Standard error goes to `err`; the run may use only `cpus`.
  PipedRun(std::vector<std::string> args, const fs::path& err, const cpu_set_t& cpus) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), LUMVEX_FRAMES);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fPid = fork();
    if (fPid == 0) {
      sched_setaffinity(0, sizeof cpus, &cpus);
      dup2(fds[1], STDOUT_FILENO);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    fOut = fds[0];
  }
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;
  ~PipedRun() {
    if (fPid > 0) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
    CloseOutput();
  }

  pid_t Pid() const { return fPid; }
  int Output() const { return fOut; }
  // Its status, or -1 when it has not ended within `limit`.
  int Wait(std::chrono::milliseconds limit) {
    const int status = lumvex::Wait(fPid, limit);
    if (status != -1) fPid = -1;
    return status;
  }
  // Reads `frames` whole frames, false when the run wrote fewer.
  bool Read(int frames) const {
    std::vector<char> buffer(kFrameBytes);
    for (size_t left = size_t{kFrameBytes} * frames; left > 0;) {
      const ssize_t n = read(fOut, buffer.data(), std::min(left, buffer.size()));
      if (n <= 0) return false;
      left -= static_cast<size_t>(n);
    }
    return true;
  }
  void CloseOutput() {
    if (fOut >= 0) close(fOut);
    fOut = -1;
  }

 private:
  pid_t fPid = -1;
  int fOut = -1;
};

// What a run writes into its pipe, read as it comes on a thread of its own, so that the
// run never waits on the pipe while the test does something else.
class Drain {
 public:
  // Reads until `bytes` have come, the run closes the pipe, or `within` has passed.
  Drain(int fd, size_t bytes, std::chrono::seconds within)
      : fThread([this, fd, bytes, within] { Read(fd, bytes, within); }) {}
  ~Drain() { Finish(); }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  size_t Got() const { return fGot.load(); }
  // Waits for the end of the reading, and gives what was read.
  const std::string& Bytes() {
    Finish();
    return fBytes;
  }

 private:
  void Finish() {
    if (fThread.joinable()) fThread.join();
  }
  void Read(int fd, size_t bytes, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::vector<char> buffer(kFrameBytes);
    while (fBytes.size() < bytes && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd, buffer.data(), std::min(bytes - fBytes.size(), buffer.size()));
      if (n <= 0) return;
      fBytes.append(buffer.data(), static_cast<size_t>(n));
      fGot.store(fBytes.size());
    }
  }

  std::string fBytes;
  std::atomic<size_t> fGot{0};
  std::thread fThread;
};

// Waits for `ready` to hold, at most `within`.
template <typename Ready>
bool WaitFor(Ready ready, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread of the run other than its main one, running in the program's own code (so not
// waiting for a frame to make, nor a thread of a sanitizer's runtime), or 0.
pid_t RunningWorker(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  for (const auto& e : fs::directory_iterator(tasks)) {
    const std::string tid = e.path().filename();
    if (tid == std::to_string(pid)) continue;
    const std::string stat = ReadFile(tasks + tid + "/stat");
    const size_t state = stat.rfind(") ");
    if (state != std::string::npos && stat.compare(state + 2, 1, "R") == 0 &&
        ReadFile(tasks + tid + "/wchan") == "0") {
      return std::stoi(tid);
    }
  }
  return 0;
}

// Whether a line of /proc/PID/maps is a sanitizer's runtime, which a sanitizer's build
// calls at every access to memory its code makes: there the program's own code runs.
bool InSanitizer(const std::string& line) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return line.find("/libtsan.so") != std::string::npos ||
         line.find("/libasan.so") != std::string::npos;
#else
  static_cast<void>(line);
  return false;
#endif
}

// Whether frozen thread `tid` of `pid` stands in the program's own code, outside any call
// into the system or a library: so not in the C library's allocator, whose lock held for
// ever would hold up every thread that frees what it allocated. (A thread held by a
// quota runs again within the quota's period, and lets the lock go.)
bool FrozenInOwnCode(pid_t pid, pid_t tid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream call(ReadFile(proc + "/task/" + std::to_string(tid) + "/syscall"));
  std::string number, field, pc;
  call >> number;
  if (number != "-1") return false;
  while (call >> field) pc = field;
  if (pc.empty()) return false;
  const uint64_t at = std::stoull(pc, nullptr, 16);
  std::error_code error;
  const fs::path exe = fs::read_symlink(proc + "/exe", error);
  std::istringstream maps(ReadFile(proc + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    uint64_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &from, &to, perms) != 3) continue;
    const bool mine = line.size() >= exe.native().size() && line.ends_with(exe.native());
    if ((mine || InSanitizer(line)) && perms[2] == 'x' && from <= at && at < to) return true;
  }
  return false;
}

// A tracing thread frozen in the middle of a run, a frame in hand, holds up no frame:
// every frame is written while it stays frozen, byte for byte as one thread writes them,
// and once it is thawed the run ends as any does.
TEST_F(FramesTool, AFrozenThreadHoldsUpNoFrame) {
  // Enough frames that the threads are still tracing when the first has come, and few under
  // an emulator, where one thread makes about 2 a second.
#ifdef LUMVEX_TESTS_EMULATED
  // The emulator's own code runs the program's, so where it stands tells nothing.
  constexpr bool kEmulated = true;
  constexpr int kFrames = 40;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kEmulated = false;
  constexpr int kFrames = 300;
#else
  // At 64 threads on two cores a run lasts about half a second.
  constexpr bool kEmulated = false;
  constexpr int kFrames = 1000;
#endif
  const std::vector<std::string> args = {"--count", std::to_string(kFrames), "--threads"};
  std::vector<std::string> single = args;
  single.push_back("1");
  const auto one = Frames(single);
  ASSERT_EQ(one.status, 0) << one.err;
  // Two CPUs, as the machines the tests run on have: the threads then share them, as they
  // do on a busy machine, so that a run at 64 threads lasts long enough to find one tracing.
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
  for (const char* threads : {"2", "3", "7", "64"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    std::vector<std::string> several = args;
    several.push_back(threads);
    PipedRun run(several, fDir / "stderr", two);
    {
      Drain drain(run.Output(), size_t{kFrameBytes} * kFrames, std::chrono::seconds(120));
      ASSERT_TRUE(WaitFor([&] { return drain.Got() >= size_t{kFrameBytes}; },
                          std::chrono::seconds(60)));
      // A thread frozen where it traces; one caught in the system or a library is thawed
      // and another taken.
      std::optional<test::FrozenThread> frozen;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!frozen && std::chrono::steady_clock::now() < until) {
        pid_t worker = 0;
        if (!WaitFor([&] { return (worker = RunningWorker(run.Pid())) != 0; },
                     std::chrono::seconds(1))) {
          continue;
        }
        frozen.emplace(worker);
        if (access("/sys/fs/cgroup/freezer/tasks", F_OK) != 0) GTEST_SKIP() << frozen->Missing();
        const bool tracing = frozen->Missing().empty() &&
                             WaitFor([&] { return frozen->Frozen(); }, std::chrono::seconds(10)) &&
                             (kEmulated || FrozenInOwnCode(run.Pid(), worker));
        if (!tracing) frozen.reset();
      }
      ASSERT_TRUE(frozen) << "no thread was frozen while it traced";
      const std::string& bytes = drain.Bytes();
      EXPECT_TRUE(frozen->Frozen()) << "the thread ran meanwhile";
      EXPECT_EQ(bytes.size(), one.out.size());
      EXPECT_TRUE(bytes == one.out);
    }
    EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << ReadFile(fDir / "stderr");
  }
}

// The threads of a run, as /proc counts them.
int ThreadsOf(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

// The default is one thread for each CPU the run may use, its affinity mask and not the
// machine's CPUs. Told by the threads of a run once it has written a frame, when every
// worker has started; against a run given the number, since a sanitizer adds its own.
TEST_F(FramesTool, DefaultThreadsAreTheCpusItMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) usable.push_back(cpu);
  const auto threads = [&](int cpus, std::vector<std::string> args) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < cpus; ++i) CPU_SET(usable[size_t(i)], &set);
    args.insert(args.end(), {"--count", "100000"});
    const PipedRun run(args, fDir / "stderr", set);
    EXPECT_TRUE(run.Read(1)) << ReadFile(fDir / "stderr");
    return ThreadsOf(run.Pid());
  };
  EXPECT_EQ(threads(1, {}), threads(1, {"--threads", "1"}));
  if (usable.size() < 2) GTEST_SKIP() << "one CPU only: a mask of two cannot be tried";
  const int two = threads(2, {"--threads", "2"});
  EXPECT_EQ(threads(2, {"--threads", "3"}), two + 1);
  EXPECT_EQ(threads(2, {}), two);
  EXPECT_EQ(threads(2, {"--threads", "0"}), two);
}

// A reader that goes away while every thread is busy ends the run at once, with the
// one line and the status of any failed write.
TEST_F(FramesTool, AReaderGoneStopsTheRun) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    PipedRun run({"--threads", threads, "--count", "100000"}, fDir / "stderr", all);
    ASSERT_TRUE(run.Read(3));
    run.CloseOutput();
    EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 1);
    const std::string err = ReadFile(fDir / "stderr");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cannot write standard output: Broken pipe"), std::string::npos) << err;
  }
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
