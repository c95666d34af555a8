// The four outputs that share the file writer (lumvex's --log and --results, lumvex-chart's
// and lumvex-frames' --output) where another user could interfere: in a sticky folder that
// others may write, with the kernel's link protections off, as another user (nobody)
// plants links, pipes and files; on a disk that fills; past `ulimit -f`; and when a
// signal ends lumvex. Each case runs in a folder of its own, removed after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/framelogformat.h"
#include "load.h"
#include "session.h"

namespace lumvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log's header row without its line end.
const std::string kHeader{framelog::kHeader.substr(0, framelog::kHeader.size() - 1)};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A shell command run as nobody: the other user of a shared machine.
bool AsOtherUser(const std::string& command) {
  return Child({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                command},
               {})
             .Wait(10s) == std::optional<int>(0);
}

std::vector<std::string> Temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".lumvex-")) found.push_back(e.path());
  }
  return found;
}

// A log of a few rows, for the chart to draw.
void WriteSmallLog(const fs::path& path) {
  std::string text = std::string(kHeader) + "\n";
  for (int f = 1; f <= 50; ++f) {
    text += std::to_string(f) + "," + std::to_string(2 * (f - 1)) + ".000,1.500,0.000,2.000," +
            (f % 2 ? "shown," + std::to_string(2 * f + 1) + ".000,1.000" : "replaced,,") + "\n";
  }
  WriteFile(path, text);
}

// One of the four outputs: the command that writes `path`, and whether it is lumvex's,
// whose window runs however its files fare.
struct Writer {
  const char* name;
  const char* file;  // the output's name in its folder
  std::vector<std::string> (*command)(const fs::path& path, const fs::path& scratch);
  bool isRun;
};

void PrintTo(const Writer& w, std::ostream* out) { *out << w.name; }

const Writer kWriters[] = {
    {"Log", "run.csv",
     [](const fs::path& p, const fs::path&) {
       return std::vector<std::string>{LUMVEX, "--duration", "1", "--report", "--log", p};
     },
     true},
    {"Results", "run.json",
     [](const fs::path& p, const fs::path&) {
       return std::vector<std::string>{LUMVEX, "--duration", "1", "--report", "--results", p};
     },
     true},
    {"Chart", "chart.svg",
     [](const fs::path& p, const fs::path& scratch) {
       WriteSmallLog(scratch / "in.csv");
       return std::vector<std::string>{LUMVEX_CHART, scratch / "in.csv", "--output", p};
     },
     false},
    {"Frames", "frames.bgra",
     [](const fs::path& p, const fs::path&) {
       return std::vector<std::string>{LUMVEX_FRAMES, "--count", "2", "--output", p};
     },
     false},
};

// A server for lumvex's runs, shared by the cases.
class SharedFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sServer = new XServer(); }
  static void TearDownTestSuite() { delete std::exchange(sServer, nullptr); }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "another user's files need root to plant and check";
    ASSERT_FALSE(sServer->Name().empty()) << "Xvfb did not start";
    // A sticky folder anyone may write, as /tmp, and beside it one of root's alone.
    ASSERT_FALSE(fFolder.Path().empty());
    fs::create_directory(Shared());
    fs::permissions(fFolder.Path(), fs::perms(0755));
    fs::permissions(Shared(), fs::perms(01777));
    fs::create_directory(Private());
    fs::permissions(Private(), fs::perms(0700));
  }

  fs::path Shared() const { return fFolder.Path() / "shared"; }
  fs::path Private() const { return fFolder.Path() / "private"; }

  Child Run(const std::vector<std::string>& command) const {
    return Child(command, {"DISPLAY=" + sServer->Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER",
                           "KIT_DISPLAY"});
  }

  static XServer* sServer;
  const TempFolder fFolder{"sharedfiles"};
};

XServer* SharedFiles::sServer = nullptr;

// What nobody plants at the output's name, and what must hold after the run.
struct Plant {
  const char* name;
  // The shell command nobody runs, with NAME the output's path and TARGET a name in the
  // private folder (root's file "precious" there, where one is wanted).
  const char* command;
  bool rootFile;   // TARGET holds root's "precious" before the run
  bool withReader; // a reader holds the named pipe open
};

void PrintTo(const Plant& p, std::ostream* out) { *out << p.name; }

const Plant kPlants[] = {
    {"LinkToRootsFile", "ln -s \"$TARGET\" \"$NAME\"", true, false},
    {"DanglingLink", "ln -s \"$TARGET\" \"$NAME\"", false, false},
    {"NamedPipeWithAReader", "mkfifo -m 666 \"$NAME\"", false, true},
    {"SetUidFile", "printf theirs > \"$NAME\" && chmod 4777 \"$NAME\"", false, false},
};

class SharedFolder : public SharedFiles,
                     public ::testing::WithParamInterface<std::tuple<Writer, Plant>> {};

// Nothing of another user's at the name is used: the link is not followed, the pipe not
// opened, the file not written; one line says so, the status is 1 (2 is a usage error),
// lumvex's window runs its time all the same, and no temporary file is left.
TEST_P(SharedFolder, NothingOfAnotherUsersIsFollowedOrWritten) {
  const auto& [writer, plant] = GetParam();
  const fs::path name = Shared() / writer.file, target = Private() / "target";
  if (plant.rootFile) WriteFile(target, "precious");
  ASSERT_TRUE(AsOtherUser(std::string("NAME='") + name.string() + "' TARGET='" +
                          target.string() + "'; " + plant.command));
  int reader = -1;
  if (plant.withReader) reader = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  Child program = Run(writer.command(name, Private()));
  ASSERT_EQ(program.Wait(30s), std::optional<int>(1)) << program.Err();
  const std::vector<std::string> lines = Lines(program.Err());
  ASSERT_EQ(lines.size(), 1u) << program.Err();
  EXPECT_NE(lines[0].find("of another user's in a shared folder"), std::string::npos)
      << lines[0];
  if (writer.isRun) {
    const Report report = ParseReport(program.Out());
    ASSERT_TRUE(report.total) << program.Out();
    EXPECT_GT(report.total->counts.frames, 0);
  }
  if (plant.rootFile) {
    EXPECT_EQ(ReadAll(target), "precious");
  } else {
    EXPECT_FALSE(fs::exists(target));
  }
  if (reader >= 0) {
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "the pipe was written";
    close(reader);
  }
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, AsNobody::kUid);
  if (S_ISREG(st.st_mode)) {
    EXPECT_EQ(ReadAll(name), "theirs");
  }
  EXPECT_TRUE(Temporaries(Shared()).empty());
}

INSTANTIATE_TEST_SUITE_P(, SharedFolder,
                         ::testing::Combine(::testing::ValuesIn(kWriters),
                                            ::testing::ValuesIn(kPlants)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

class Elsewhere : public SharedFiles, public ::testing::WithParamInterface<Writer> {};

// Outside a shared folder a file of another user's is replaced as `>` would write it, its
// owner kept; never its set-uid bit, which would hand our file to its owner's rights.
TEST_P(Elsewhere, AReplacedFileKeepsItsOwnerButNoSetIdBit) {
  const fs::path name = Private() / GetParam().file;
  WriteFile(name, "theirs");
  ASSERT_EQ(chown(name.c_str(), AsNobody::kUid, AsNobody::kUid), 0);
  ASSERT_EQ(chmod(name.c_str(), 06755), 0);
  Child program = Run(GetParam().command(name, Private()));
  ASSERT_EQ(program.Wait(30s), std::optional<int>(0)) << program.Err();
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, AsNobody::kUid);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(ReadAll(name), "theirs");
}

INSTANTIATE_TEST_SUITE_P(, Elsewhere, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChangeCase {
  const char* name;
  const char* command;  // nobody's, during the run, with NAME and TARGET as above
  bool kept;            // the data stays in the temporary file, named in the line
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class NameChangedDuringTheRun : public SharedFiles,
                                public ::testing::WithParamInterface<std::tuple<Writer, ChangeCase>> {
};

// A name that another user takes during the run costs no data: a link is replaced by the
// file (its target untouched); where a folder now stands, the temporary file is kept and
// the line names it.
TEST_P(NameChangedDuringTheRun, KeepsTheData) {
  const auto& [writer, change] = GetParam();
  const fs::path name = Shared() / writer.file, target = Private() / "target";
  WriteFile(target, "precious");
  Child program = Run(writer.command(name, Private()));
  ASSERT_TRUE(WaitFor([&] { return !Temporaries(Shared()).empty(); }, 20s)) << program.Err();
  ASSERT_TRUE(AsOtherUser(std::string("NAME='") + name.string() + "' TARGET='" +
                          target.string() + "'; " + change.command));
  ASSERT_EQ(program.Wait(30s), std::optional<int>(change.kept ? 1 : 0)) << program.Err();
  EXPECT_EQ(ReadAll(target), "precious");
  fs::path data = name;
  if (change.kept) {
    const std::vector<std::string> lines = Lines(program.Err());
    ASSERT_EQ(lines.size(), 1u) << program.Err();
    const std::vector<std::string> kept = Temporaries(Shared());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(lines[0].find("kept in '" + kept[0] + "'"), std::string::npos) << lines[0];
    data = kept[0];
  }
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(data)));
  const std::string text = ReadAll(data);
  EXPECT_TRUE(writer.file == std::string("run.csv") ? text.starts_with(kHeader)
                                                     : nlohmann::json::parse(text, nullptr, false)
                                                           .is_object())
      << text.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    , NameChangedDuringTheRun,
    ::testing::Combine(::testing::Values(kWriters[0], kWriters[1]),
                       ::testing::Values(ChangeCase{"ToALink", "ln -s \"$TARGET\" \"$NAME\"", false},
                                         ChangeCase{"ToAFolder", "mkdir \"$NAME\"", true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A tmpfs of 20 KiB of the test's own, unmounted after: small enough that even a
// sanitizer's slow build on loaded cores fills it with rows within its run.
class SmallDisk {
 public:
  // The results set 16 KiB aside when they open: 4 KiB are left for the log.
  static constexpr size_t kBytes = 20 * 1024;

  explicit SmallDisk(const fs::path& at) : fAt(at) {
    fs::create_directory(at);
    const std::string options = "size=" + std::to_string(kBytes) + ",mode=0700";
    fMounted = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (fMounted) umount2(fAt.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return fMounted; }

 private:
  fs::path fAt;
  bool fMounted = false;
};

struct LimitCase {
  const char* name;
  bool smallDisk;  // else `ulimit -f 8` (4 KiB: dash counts blocks of 512 bytes)
  const char* says;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class FullDisk : public SharedFiles, public ::testing::WithParamInterface<LimitCase> {
 protected:
  // The command under the case's limit: `ulimit -f` by a shell that then runs it.
  std::vector<std::string> Limited(const std::vector<std::string>& command) const {
    if (GetParam().smallDisk) return command;
    std::vector<std::string> shell = {"sh", "-c", "ulimit -f 8; exec \"$@\"", "sh"};
    shell.insert(shell.end(), command.begin(), command.end());
    return shell;
  }
};

// A log that fills the disk (or its size limit) costs only the log's later rows: it keeps
// a complete prefix of whole rows under its name, one line says how many it holds and how
// many were lost, the results still land, the run is not killed (SIGXFSZ), and no
// temporary file is left.
TEST_P(FullDisk, CostsTheLogsLaterRowsAndNothingElse) {
  const SmallDisk disk(Private() / "disk");
  ASSERT_TRUE(disk.Mounted()) << "cannot mount a tmpfs";
  const fs::path folder = GetParam().smallDisk ? Private() / "disk" : Private();
  const fs::path log = folder / "run.csv", results = folder / "run.json";
  // Long enough to fill the disk however loaded the machine.
  const std::string duration = StretchedDuration(3, MeasureStretch());
  Child program = Run(Limited(
      {LUMVEX, "--duration", duration, "--report", "--log", log, "--results", results}));
  ASSERT_EQ(program.Wait(60s), std::optional<int>(1)) << program.Err() << program.Out();
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.total) << program.Out();
  const std::vector<std::string> lines = Lines(program.Err());
  ASSERT_EQ(lines.size(), 1u) << program.Err();
  std::istringstream rows(ReadAll(log));
  std::string line;
  ASSERT_TRUE(std::getline(rows, line));
  EXPECT_EQ(line, kHeader);
  int64_t count = 0;
  while (std::getline(rows, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with(std::to_string(count) + ",")) << line;
    ASSERT_EQ(std::ranges::count(line, ','), 7) << line;
  }
  EXPECT_TRUE(ReadAll(log).ends_with('\n'));
  const int64_t frames = report.total->counts.frames;
  EXPECT_NE(lines[0].find(std::string("cannot write '") + log.string() + "': " +
                          GetParam().says + "; it holds the first " + std::to_string(count) +
                          " rows, " + std::to_string(frames - count) + " of " +
                          std::to_string(frames) + " lost"),
            std::string::npos)
      << lines[0];
  const nlohmann::json j = nlohmann::json::parse(ReadAll(results), nullptr, false);
  ASSERT_TRUE(j.is_object()) << ReadAll(results);
  EXPECT_EQ(j["frames"], frames);
  EXPECT_TRUE(Temporaries(folder).empty());
}

// The chart's and the frames tool's output past the same limit: the failure is said, the
// status is 1, and no temporary file is left. A chart is small: the disk is filled first.
TEST_P(FullDisk, FailsTheToolsCleanly) {
  const SmallDisk disk(Private() / "disk");
  ASSERT_TRUE(disk.Mounted()) << "cannot mount a tmpfs";
  const fs::path folder = GetParam().smallDisk ? Private() / "disk" : Private();
  if (GetParam().smallDisk) WriteFile(folder / "filler", std::string(SmallDisk::kBytes - 4096, 'x'));
  for (const Writer& w : {kWriters[2], kWriters[3]}) {
    SCOPED_TRACE(w.name);
    if (!GetParam().smallDisk && std::string(w.name) == "Chart") continue;
    std::vector<std::string> command = w.command(folder / w.file, Private());
    if (command[0] == LUMVEX_FRAMES) command[2] = "10";  // 800 kB
    Child program = Run(Limited(command));
    ASSERT_EQ(program.Wait(30s), std::optional<int>(1)) << program.Err();
    EXPECT_EQ(Lines(program.Err()).size(), 1u) << program.Err();
    EXPECT_NE(program.Err().find(GetParam().says), std::string::npos) << program.Err();
    EXPECT_TRUE(Temporaries(folder).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(, FullDisk,
                         ::testing::Values(LimitCase{"SmallDisk", true, "No space left on device"},
                                           LimitCase{"FileSizeLimit", false, "File too large"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A results file that cannot be written leaves the log whole.
TEST_F(SharedFiles, FailedResultsLeaveTheLogAlone) {
  const fs::path log = Private() / "run.csv";
  Child program = Run({LUMVEX, "--duration", "1", "--report", "--log", log, "--results", "/dev/full"});
  ASSERT_EQ(program.Wait(30s), std::optional<int>(1)) << program.Err();
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.total) << program.Out();
  EXPECT_EQ(Lines(program.Err()).size(), 1u) << program.Err();
  const std::string text = ReadAll(log);
  EXPECT_EQ(std::ranges::count(text, '\n'), report.total->counts.frames + 1);
}

class EndingSignal : public SharedFiles, public ::testing::WithParamInterface<int> {};

// Every signal that ends lumvex by default (beyond SIGINT, SIGTERM and SIGHUP, which end
// the run in order) removes both of its temporary files as it ends it.
TEST_P(EndingSignal, LeavesNoTemporaryFile) {
  // A background job's shell may have left some signals ignored: each is reset.
  Child program = Run({"env", "--default-signal", LUMVEX, "--log", Shared() / "run.csv",
                       "--results", Shared() / "run.json"});
  ASSERT_TRUE(WaitFor([&] { return Temporaries(Shared()).size() == 2; }, 20s)) << program.Err();
  std::this_thread::sleep_for(300ms);
  program.Signal(GetParam());
  ASSERT_EQ(program.Wait(20s), std::optional<int>(128 + GetParam())) << program.Err();
  EXPECT_TRUE(fs::is_empty(Shared()));
}

INSTANTIATE_TEST_SUITE_P(, EndingSignal,
                         ::testing::Values(SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                           SIGXCPU),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace lumvex::test
