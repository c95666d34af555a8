// The command lines of --log, --results and lumvex-chart, read without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/framelogformat.h"
#include "lumvex_version.h"
#include "options.h"
#include "parseline.h"
#include "xserver.h"

namespace lumvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers both spellings of a value, as the next argument and after an equals sign, in one call. A
// lone dash is kept as the text "-", so telling standard output from a file is left to later code.
TEST(RunFileOptions, TakeAFileEach) {
  const CommandLine both = Parse({"--log", "run.csv", "--results=run.json"});
  ASSERT_EQ(both.command, Command::Run) << both.mistake;
  EXPECT_EQ(both.options.log, "run.csv");
  EXPECT_EQ(both.options.results, "run.json");
  const CommandLine out = Parse({"--log", "-"});
  ASSERT_EQ(out.command, Command::Run) << out.mistake;
  EXPECT_EQ(out.options.log, "-");
  // An option not given tests as false, a state apart from an empty name: --log '' is a mistake in
  // the next test.
  EXPECT_FALSE(Parse({}).options.log);
  // With the terminal display: a log of its own file, and results written once the
  // terminal is given back.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--log", "run.csv"}, {"--results", "-"}}) {
    // The true says that the picture goes to the terminal. With it --results - is still accepted,
    // while --log - is refused in the next test, because rows are written during the run.
    const CommandLine terminal = Parse(args, true);
    EXPECT_EQ(terminal.command, Command::Run) << terminal.mistake;
  }
}

// Messages are compared whole, so a change of wording has to be made here too. The paths are the
// machine's own: /etc/hostname has to exist as a plain file, and the folder named for its absence
// must not exist.
TEST(RunFileOptions, MistakesNameWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string mistake;
    // Cases that leave this out are parsed as without the terminal display. The last two set it,
    // since --log - clashes there even without --report.
    bool terminalDisplay = false;
  } cases[] = {
      {{"--log"}, "--log needs a value"},
      {{"--results"}, "--results needs a value"},
      {{"--log", "a.csv", "--log", "b.csv"}, "--log is given twice"},
      {{"--results=a.json", "--results", "a.json"}, "--results is given twice"},
      {{"--log", ""}, "--log '': needs a file name"},
      {{"--log", "/tmp/"}, "--log '/tmp/': names a folder"},
      {{"--results", "/"}, "--results '/': names a folder"},
      {{"--log", "/no-such-folder-of-lumvex/run.csv"},
       "--log '/no-such-folder-of-lumvex/run.csv': no folder /no-such-folder-of-lumvex: No such "
       "file or directory"},
      {{"--results", "/etc/hostname/run.json"},
       "--results '/etc/hostname/run.json': /etc/hostname is no folder"},
      {{"--log", "run", "--results", "run"}, "--log and --results name the same file"},
      {{"--report", "--log", "-"}, "--log - and --report would both write to standard output"},
      {{"--results", "-", "--report"},
       "--results - and --report would both write to standard output"},
      {{"--log", "-"},
       "--log - and the terminal display would both write to standard output",
       true},
      {{"--log=-", "--results", "run.json"},
       "--log - and the terminal display would both write to standard output",
       true},
  };
  for (const auto& c : cases) {
    const CommandLine parsed = Parse(c.args, c.terminalDisplay);
    EXPECT_EQ(parsed.command, Command::Mistake) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.mistake, c.mistake) << ::testing::PrintToString(c.args);
  }
}

// Without a slash rfind gives npos, and adding 1 wraps it to 0, so a bare name comes back whole.
// For "/a/lumvex" the last slash is at 2 and the name starts at 3.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// One line on standard error, with "try --help" for a mistake, and nothing else.
void ExpectOneLine(test::Child& program, int status, const std::string& program_name,
                   const std::string& what) {
  // The wait comes before the reads, so that they see what the program wrote up to its end.
  EXPECT_EQ(program.Wait(10s), status) << what;
  const std::string err = program.Err();
  EXPECT_TRUE(err.starts_with(program_name + ": ")) << err;
  // Counts line ends: a second full line fails, and so does a message without its line end.
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  // Only status 2, a mistake in the command line, has to carry the hint. Status 1, for logs and
  // paths that fail, is not checked for it.
  if (status == 2) {
    EXPECT_TRUE(err.ends_with(" (try --help)\n")) << err;
  }
  EXPECT_EQ(program.Out(), "") << what;
}

TEST(RunFileOptions, MistakesEndTheProgramWithStatusTwoBeforeAnyDisplay) {
  const std::vector<std::string> none = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER",
                                         "KIT_DISPLAY"};
  std::vector<std::string> terminal = none;
  // Overwrites the last entry, so KIT_DISPLAY has to stay last in the list above. With another
  // name there, that name would be lost and KIT_DISPLAY listed twice.
  terminal.back() = "KIT_DISPLAY=terminal";
  const struct {
    std::vector<std::string> args, env;
  } cases[] = {
      {{"--log"}, none},
      {{"--log", "a", "--log", "b"}, none},
      {{"--results", "/nonexistent/x.json"}, none},
      {{"--log", "/tmp"}, none},
      {{"--log", "-"}, terminal},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command = {LUMVEX};
    command.insert(command.end(), c.args.begin(), c.args.end());
    test::Child program(command, c.env);
    ExpectOneLine(program, 2, NameOf(LUMVEX), ::testing::PrintToString(c.args));
  }
}

// One file under two names is refused as one name twice is, before any display: the
// same existing file through another path, a link or a hard link, and a name yet to be
// made reached through another way to its folder.
TEST(RunFileOptions, OneFileUnderTwoNamesIsRefused) {
  const test::TempFolder folder("samefile");
  const fs::path f = folder.Path();
  // The stream is a temporary that closes at the end of this statement. The file has to exist
  // before the next line, as a hard link cannot be made to a missing target.
  std::ofstream(f / "made.csv") << "x\n";
  // A hard link is a second name of equal rank, so resolving paths does not show that both are one
  // file; that takes comparing the files themselves.
  fs::create_hard_link(f / "made.csv", f / "hard.csv");
  fs::create_symlink(f / "made.csv", f / "alias.json");
  fs::create_directory(f / "sub");
  fs::create_directory_symlink(f / "sub", f / "via");
  // The target is not made, so this link leads to a name yet to be created, the same one that
  // sub/new.csv gives directly.
  fs::create_symlink(f / "sub/new.csv", f / "dangling.json");
  const struct {
    fs::path log, results;
  } cases[] = {
      {f / "made.csv", f / "." / "made.csv"},
      {f / "made.csv", f / "alias.json"},
      {f / "made.csv", f / "hard.csv"},
      {f / "sub/new.csv", f / "via/new.csv"},
      {f / "sub/new.csv", f / "sub/../sub/new.csv"},
      {f / "sub/new.csv", f / "dangling.json"},
  };
  for (const auto& c : cases) {
    const CommandLine parsed = Parse({"--log", c.log, "--results", c.results});
    EXPECT_EQ(parsed.mistake, "--log and --results name the same file") << c.log << " " << c.results;
    test::Child program({LUMVEX, "--log", c.log, "--results", c.results},
                        {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "KIT_DISPLAY"});
    ExpectOneLine(program, 2, NameOf(LUMVEX), c.results);
  }
  // Different files, and a terminal that both may write to, are not.
  EXPECT_EQ(Parse({"--log", f / "sub/new.csv", "--results", f / "via/other.json"}).command,
            Command::Run);
  EXPECT_EQ(Parse({"--log", "/dev/stderr", "--results", "/dev/null"}).command, Command::Run);
  // Neither parsing nor the refused runs may leave the log behind, as a check that opened the file
  // for writing would.
  EXPECT_FALSE(fs::exists(f / "sub/new.csv"));
}

#ifdef LUMVEX_CHART
// Each test gets its own instance and so a fresh folder, and no chart or pipe of one test is seen
// by another.
class ChartCommandLine : public ::testing::Test {
 protected:
  ChartCommandLine() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and keep
    // them at its end.
    std::string pattern = (fs::temp_directory_path() / "lumvex-chartcli-XXXXXX").string();
    fFolder = mkdtemp(pattern.data());
    // kHeader brings its own line end, so the row follows it directly. This is the one good log,
    // which the other tests rely on to be readable.
    std::ofstream(fFolder / "run.csv")
        << framelog::kHeader << "1,0.500,1.000,0.000,1.000,shown,3.000,1.500\n";
    // Fails at its header, whereas broken.csv has the right header and fails at its row, where a
    // number should be.
    std::ofstream(fFolder / "other.csv") << "frame,start\n1,2\n";
    std::ofstream(fFolder / "broken.csv")
        << framelog::kHeader << "1,x,,\n";
    // A folder whose name has the accepted ending, so that it gets past the command line and fails
    // only as an output.
    fs::create_directory(fFolder / "folder.svg");
  }
  ~ChartCommandLine() override { fs::remove_all(fFolder); }

  test::Child Run(const std::vector<std::string>& args) {
    std::vector<std::string> command = {LUMVEX_CHART};
    command.insert(command.end(), args.begin(), args.end());
    return test::Child(command, {});
  }
  std::string In(const char* name) const { return (fFolder / name).string(); }

  fs::path fFolder;
};

// The log used here is good, so a refusal can come only from the arguments.
TEST_F(ChartCommandLine, MistakesEndWithStatusTwo) {
  const std::string log = In("run.csv");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {log},
           {log, "--output"},
           {log, "--output", In("a.svg"), "--output", In("b.svg")},
           {log, "--output", In("a.pdf")},
           {"--output", In("a.svg")},
           {log, "--bogus", "--output", In("a.svg")},
           // More runs than the picture tells apart.
           {log, log, log, log, log, log, log, log, log, log, log, log, log, "--output",
            In("a.svg")}}) {
    test::Child program = Run(args);
    ExpectOneLine(program, 2, "lumvex-chart", ::testing::PrintToString(args));
  }
}

// These command lines are well formed and what they name fails, hence 1 and not 2. One broken log
// beside a good one spoils the whole chart.
TEST_F(ChartCommandLine, LogsThatAreNoneAndBadPathsEndWithStatusOne) {
  const std::string out = In("chart.svg");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {In("missing.csv"), "--output", out},
           {In("other.csv"), "--output", out},
           {In("run.csv"), In("broken.csv"), "--output", out},
           {In("run.csv"), "--output", In("no-folder/chart.svg")},
           {In("run.csv"), "--output", In("folder.svg")}}) {
    test::Child program = Run(args);
    ExpectOneLine(program, 1, "lumvex-chart", ::testing::PrintToString(args));
    EXPECT_FALSE(fs::exists(out));
  }
}

// A named pipe at the chart's --output holds it no longer than the log's patience: one
// that nobody opens, and one whose reader takes nothing (its buffer smaller than the chart).
TEST_F(ChartCommandLine, APipeAtTheOutputNeverHoldsIt) {
  for (const bool reader : {false, true}) {
    // The names end in .svg because another ending, such as .pdf, is a mistake with status 2 and
    // would never reach the pipe.
    const std::string pipe = In(reader ? "held.svg" : "unread.svg");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    int fd = -1;
    if (reader) {
      // Without O_NONBLOCK this open would wait for a writer, which is started only further down,
      // and the test would hang.
      fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // With room for 4096 bytes the chart does not fit, so the writer has to stall. A larger
      // buffer could take it whole, and the run would succeed with nobody reading.
      fcntl(fd, F_SETPIPE_SZ, 4096);
    }
    test::Child chart = Run({In("run.csv"), "--output", pipe});
    // The program's patience with the pipe has to end within the 10 s that this helper waits.
    ExpectOneLine(chart, 1, "lumvex-chart", pipe);
    EXPECT_NE(chart.Err().find(reader ? "nothing read it" : "nothing reads it"), std::string::npos)
        << chart.Err();
    // The read end stays open until the program has ended; closed earlier, it would make a broken
    // pipe out of a reader that takes nothing.
    if (fd >= 0) close(fd);
  }
}

TEST_F(ChartCommandLine, HelpAndVersion) {
  test::Child help = Run({"--help"});
  EXPECT_EQ(help.Wait(10s), 0);
  for (const char* text : {"usage: lumvex-chart RUN.csv", "--output FILE", "--help", "--version"}) {
    EXPECT_NE(help.Out().find(text), std::string::npos) << text;
  }
  test::Child version = Run({"--version"});
  EXPECT_EQ(version.Wait(10s), 0);
  // The version is compared whole, so an extra line fails, while the help has only to contain the
  // texts listed above.
  EXPECT_EQ(version.Out(), LUMVEX_VERSION_LINES("lumvex-chart"));
}
#endif  // LUMVEX_CHART

}  // namespace
}  // namespace lumvex
