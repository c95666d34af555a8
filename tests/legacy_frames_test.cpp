// The 32-bit x86 build's own ways: its programs' names, and files past 2 GiB. Its frames
// are compared in cross_frames_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "subprocess.h"
#include "testfolder.h"

namespace {

namespace fs = std::filesystem;
using lumvex::test::RunProcess;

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

// A folder of the test's own, for files of more than 2 GiB (sparse ones, taking no room).
class LargeFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(fDir); }
  void TearDown() override { fs::remove_all(fDir); }

  const fs::path fDir = lumvex::test::TestFolder() / "large";
};

TEST_F(LargeFiles, ReplacesAFileOfThreeGibibytes) {
  const fs::path file = fDir / "big.bgra";
  std::ofstream(file).close();
  fs::resize_file(file, uintmax_t{3} << 30);
  const auto r = RunProcess({LUMVEX_FRAMES_LEGACY, "--output", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(file), 80000u);
}

// Writes past 2 GiB fail with EFBIG unless the file was opened for large files; the
// kernel's own mark of that (O_LARGEFILE) is on the output as it is written.
TEST_F(LargeFiles, WritesItsOutputOpenForLargeFiles) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(LUMVEX_FRAMES_LEGACY, LUMVEX_FRAMES_LEGACY, "--count", "1000000", "--output",
          (fDir / "out.bgra").c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  // The flags of the temporary file being written, or nothing yet.
  const auto flags = [&]() -> std::optional<unsigned long> {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(proc + "/fd", error)) {
      std::error_code unread;
      if (fs::read_symlink(e.path(), unread).parent_path() != fDir) continue;
      std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
      for (std::string field; info >> field;) {
        if (field != "flags:") continue;
        unsigned long value = 0;
        info >> std::oct >> value;
        return value;
      }
    }
    return std::nullopt;
  };
  std::optional<unsigned long> seen;
  for (int i = 0; i < 2000 && !(seen = flags()); ++i) usleep(10000);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(seen) << "no output seen";
  constexpr unsigned long kLargeFile = 0100000;  // O_LARGEFILE as the kernel shows it
  EXPECT_NE(*seen & kLargeFile, 0u) << std::oct << *seen;
}

}  // namespace
