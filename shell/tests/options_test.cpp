// lumvex's command line: what each line asks for or what is wrong with it, and the program
// run with such lines and no display at all, since it reads them before it opens one.
#include "options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "common/cpus.h"
#include "common/framelogformat.h"
#include "lumvex_version.h"
#include "parseline.h"
#include "report.h"
#include "xserver.h"

namespace lumvex {
namespace {

using namespace std::chrono_literals;

// One command line and what Parse must make of it. Rows fill the members by position and may stop
// after fullScreen, since the last two have defaults; a row that gives threads must therefore
// spell out presentMode too.
struct Good {
  std::vector<std::string> args;
  Command command;
  // In microseconds, so 0.5 s is 500000; empty when the line gives no --duration.
  std::optional<int64_t> duration;
  bool report;
  std::optional<ContentSize> size;
  bool fullScreen;
  // Rows that leave this out also check that the mode is mailbox when the line does not name one.
  kit::PresentMode presentMode = kit::PresentMode::Mailbox;
  // Empty means that --threads was not given, which differs from --threads 0: that one yields a
  // real count.
  std::optional<int> threads = std::nullopt;
};

// Each row is compared with every field of the parsed options listed in Good, so a line that sets
// one option also proves that it left the others alone.
TEST(CommandLine, GoodLines) {
  const std::vector<Good> cases = {
      {{}, Command::Run, {}, false, {}, false},
      {{"--duration", "2"}, Command::Run, 2000000, false, {}, false},
      {{"--duration=0.5"}, Command::Run, 500000, false, {}, false},
      {{"--duration", "1."}, Command::Run, 1000000, false, {}, false},
      {{"--duration", ".25"}, Command::Run, 250000, false, {}, false},
      {{"--duration", "86400"}, Command::Run, 86400000000, false, {}, false},
      {{"--duration", "86400.000000"}, Command::Run, 86400000000, false, {}, false},
      // Below a microsecond rounds up: a positive number stays positive.
      {{"--duration", "0.0000001"}, Command::Run, 1, false, {}, false},
      {{"--duration", "007"}, Command::Run, 7000000, false, {}, false},
      {{"--report"}, Command::Run, {}, true, {}, false},
      {{"--size", "640x360"}, Command::Run, {}, false, ContentSize{640, 360}, false},
      {{"--size=1x1"}, Command::Run, {}, false, ContentSize{1, 1}, false},
      {{"--size", "16384x16384"}, Command::Run, {}, false, ContentSize{16384, 16384}, false},
      {{"--fullscreen"}, Command::Run, {}, false, {}, true},
      {{"--present-mode", "fifo"}, Command::Run, {}, false, {}, false, kit::PresentMode::Fifo},
      {{"--present-mode=immediate"},
       Command::Run,
       {},
       false,
       {},
       false,
       kit::PresentMode::Immediate},
      {{"--present-mode", "mailbox"},
       Command::Run,
       {},
       false,
       {},
       false,
       kit::PresentMode::Mailbox},
      {{"--report", "--size", "320x200", "--fullscreen", "--duration", "3", "--"},
       Command::Run,
       3000000,
       true,
       ContentSize{320, 200},
       true},
      {{"--threads", "1"}, Command::Run, {}, false, {}, false, kit::PresentMode::Mailbox, 1},
      {{"--threads=256"}, Command::Run, {}, false, {}, false, kit::PresentMode::Mailbox, 256},
      {{"--threads", "004"}, Command::Run, {}, false, {}, false, kit::PresentMode::Mailbox, 4},
      // 0: the CPUs the process may use, its CPU quota counted.
      {{"--threads", "0"}, Command::Run, {}, false, {}, false, kit::PresentMode::Mailbox,
       ThreadsForEveryCpu()},
      {{"--help"}, Command::Help, {}, false, {}, false},
      {{"-h"}, Command::Help, {}, false, {}, false},
      {{"--version"}, Command::Version, {}, false, {}, false},
      // Read in order: what comes after --help or --version is not looked at.
      {{"--report", "--help", "--bogus"}, Command::Help, {}, true, {}, false},
      {{"--version", "stray"}, Command::Version, {}, false, {}, false},
  };
  // The checks are EXPECTs, which go on after a failure, so one run shows every row that is wrong.
  for (const Good& c : cases) {
    const std::string line = ::testing::PrintToString(c.args);
    const CommandLine parsed = Parse(c.args);
    // The mistake is printed too, so a good line that was refused says why.
    EXPECT_EQ(parsed.command, c.command) << line << ": " << parsed.mistake;
    // Both sides are optionals: an empty one equals only another empty one, so a duration that
    // appears unasked fails here. The smallest case, 0.0000001 s, is 0.1 microseconds and must
    // come out as 1, not 0.
    EXPECT_EQ(parsed.options.durationMicroseconds, c.duration) << line;
    EXPECT_EQ(parsed.options.report, c.report) << line;
    EXPECT_EQ(parsed.options.size, c.size) << line;
    EXPECT_EQ(parsed.options.fullScreen, c.fullScreen) << line;
    EXPECT_EQ(parsed.options.presentMode, c.presentMode) << line;
    EXPECT_EQ(parsed.options.threads, c.threads) << line;
  }
}

// Appended in steps: GCC 12 warns wrongly of overlapping copies in "'" + text + "'".
std::string Quoted(const char* text) {
  // Adds the quotes and nothing else. It does not escape control bytes, so the case with terminal
  // bytes below writes out its expected text by hand.
  std::string quoted = "'";
  quoted += text;
  quoted += '\'';
  return quoted;
}

// A line that must be refused, with the whole text of the mistake; a message reworded in the
// parser has to be reworded here as well.
struct Bad {
  std::vector<std::string> args;
  std::string mistake;
};

TEST(CommandLine, MistakesNameWhatIsWrong) {
  // The fixed cases come first, and the loops below append those that share a message. An unknown
  // option is named without its value: '--bogus=1' is reported as '--bogus'.
  std::vector<Bad> cases = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--", "--report"}, "unexpected argument '--report'"},
      {{"--report", "stray"}, "unexpected argument 'stray'"},
      {{"--duration"}, "--duration needs a value"},
      {{"--size"}, "--size needs a value"},
      {{"--report", "--duration", "1", "--duration", "2"}, "--duration is given twice"},
      {{"--report", "--report"}, "--report is given twice"},
      {{"--fullscreen", "--fullscreen"}, "--fullscreen is given twice"},
      {{"--size", "1x1", "--size=2x2"}, "--size is given twice"},
      {{"--present-mode"}, "--present-mode needs a value"},
      {{"--present-mode", "fifo", "--present-mode=fifo"}, "--present-mode is given twice"},
      {{"--report=yes"}, "--report takes no value"},
      {{"--fullscreen="}, "--fullscreen takes no value"},
      {{"--help=1"}, "--help takes no value"},
  };
  // Two messages split the bad durations: kNumber for text that is not a plain decimal number,
  // kRange for a proper number outside the limits.
  const char* const kNumber = "--duration needs a decimal number of seconds, not ";
  const char* const kRange = "--duration must be above 0 and at most 86400 seconds (a day), not ";
  // The last one, --report, shows that the word after --duration is taken as its value even if it
  // looks like an option; the mistake is then a bad number, not a missing value.
  for (const char* text : {"", "1e3", "0x10", "-1", "+1", " 1", "1 ", "1,5", "1.2.3", ".", "inf",
                           "nan", "2s", "--report"}) {
    cases.push_back({{"--duration", text}, kNumber + Quoted(text)});
  }
  // These are well-formed numbers. 86400.000001 is a single microsecond too long, and the twenty
  // nines exceed 64 bits, so they must be refused as out of range and not wrap round to something
  // valid.
  for (const char* text : {"0", "0.0", "000", "86400.000001", "86401", "99999999999999999999"}) {
    cases.push_back({{"--duration", text}, kRange + Quoted(text)});
  }
  // The same split for sizes: the shape is judged first, then the sides.
  const char* const kShape = "--size needs WIDTHxHEIGHT in pixels, such as 640x360, not ";
  const char* const kSides = "--size must be from 1x1 to 16384x16384, not ";
  for (const char* text :
       {"", "640", "640x", "x360", "640X360", "640x360x2", "-1x5", "6.5x3", "0x10x"}) {
    cases.push_back({{"--size", text}, kShape + Quoted(text)});
  }
  // 0x10 reads as width 0 and height 10, so its shape is right and its width is wrong, whereas
  // 0x10x above has a second x and fails by shape. 16385 is one more than the largest side.
  for (const char* text : {"0x10", "10x0", "16385x1", "1x16385", "99999999999999999999x1"}) {
    cases.push_back({{"--size", text}, kSides + Quoted(text)});
  }
  const char* const kMode = "--present-mode must be mailbox, fifo or immediate, not ";
  // The names must match exactly: another case, a trailing space or a list of two modes is
  // refused.
  for (const char* text : {"", "FIFO", "fifo ", "vsync", "fifo,immediate", "--report"}) {
    cases.push_back({{"--present-mode", text}, kMode + Quoted(text)});
  }
  // Unlike duration and size, one message serves both bad shape and bad range.
  const char* const kThreads =
      "--threads must be a whole number from 1 to 256, or 0 for every CPU it may run on, not ";
  // 257 is one past the limit and 99999999999 does not fit in 32 bits. A sign is refused even in
  // +4, though leading zeros, as in 004 among the good lines, are accepted.
  for (const char* text : {"257", "-1", "x", "", "4 ", "+4", "1.5", "99999999999"}) {
    cases.push_back({{"--threads", text}, kThreads + Quoted(text)});
  }
  cases.push_back({{"--threads"}, "--threads needs a value"});
  cases.push_back({{"--threads", "2", "--threads=2"}, "--threads is given twice"});
  // Bytes that would steer a terminal show as escapes, on one line.
  cases.push_back({{"--size", "\x1b[2J\n"}, kShape + std::string("'\\x1b[2J\\x0a'")});
  for (const Bad& c : cases) {
    const CommandLine parsed = Parse(c.args);
    // Parse reports a mistake in what it returns, so the command and the text are checked apart:
    // the right text under another command would still fail.
    EXPECT_EQ(parsed.command, Command::Mistake) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.mistake, c.mistake) << ::testing::PrintToString(c.args);
  }
}

// The real program, with nothing it could show a window on: any line it gets wrong would
// end in "cannot open a display" with status 1 instead.
class Program : public ::testing::Test {
 protected:
  // Takes the arguments by value because the program's path goes in front of them, as the first
  // word of the command.
  test::Child Run(std::vector<std::string> args) {
    args.insert(args.begin(), LUMVEX);
    return test::Child(args, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "KIT_DISPLAY"});
  }
  // The file name after the last slash, which the program's messages start with. Without a slash
  // rfind gives npos, and npos + 1 is 0, so the whole string is kept.
  static std::string Name() {
    return std::string(LUMVEX).substr(std::string(LUMVEX).rfind('/') + 1);
  }
};

TEST_F(Program, MistakesEndWithStatusTwoAndOneLineBeforeAnyDisplay) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"},
                                             {"--duration"},
                                             {"--duration", "1e3"},
                                             {"--size", "0x10"},
                                             {"--report", "--report"},
                                             {"--present-mode", "vsync"},
                                             {"--present-mode", "fifo", "--present-mode", "fifo"},
                                             {"--threads", "2", "--threads=3"},
                                             {"--threads", "257"},
                                             {"stray"}}) {
    test::Child program = Run(args);
    // Wait gives an empty optional for a program still running after 5 s, which does not equal 2,
    // so a hang fails here as well.
    EXPECT_EQ(program.Wait(5s), 2) << args[0];
    const std::string err = program.Err();
    EXPECT_TRUE(err.starts_with(Name() + ": ")) << err;
    EXPECT_TRUE(err.ends_with(" (try --help)\n")) << err;
    // Together with the newline required at the end, a count of one means that the message is a
    // single line.
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_EQ(program.Out(), "");
  }
}

TEST_F(Program, HelpDocumentsEveryOption) {
  test::Child program = Run({"--help"});
  EXPECT_EQ(program.Wait(5s), 0);
  const std::string out = program.Out();
  EXPECT_TRUE(out.starts_with("usage: " + Name() + " ")) << out;
  // Besides the options, the list holds pieces of the report's lines, such as "total: " and ", 4
  // threads", so the help must go on showing what those lines look like.
  for (const char* option : {"--duration SECONDS", "--report", "--size WxH", "--fullscreen",
                             "--help", "--version", "total: ", "--present-mode MODE", "mailbox:",
                             "fifo:", "immediate:", "shown: ", "--threads N", ", 4 threads"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
  // The log's header, as the log writes it, and each of its columns.
  EXPECT_NE(out.find("\n  " + std::string(framelog::kHeader)), std::string::npos) << out;
  // The line break, the indent and the space after the name make sure that the column has a line
  // of its own; a mention in running text or a longer name does not count. A column added to the
  // format needs its line in the help.
  for (const framelog::Column& c : framelog::kColumns) {
    EXPECT_NE(out.find("\n  " + std::string(c.name) + " "), std::string::npos) << c.name;
  }
  // The sizes offered are those a window can have; larger ones are cut.
  EXPECT_NE(out.find("1x1 to 8192x8192"), std::string::npos) << out;
  // The parser accepts sides up to 16384, as the good lines show, but the help must not offer
  // them.
  EXPECT_EQ(out.find("16384x16384"), std::string::npos) << out;
  EXPECT_EQ(program.Err(), "");
}

TEST_F(Program, VersionIsTheProjects) {
  test::Child program = Run({"--version"});
  // The line break after the version keeps a longer one from passing: 1.2 would otherwise match
  // the start of 1.25.
  EXPECT_EQ(program.Wait(5s), 0);
  // Then what it was built as, which tests/configuration_test.cpp checks in every build.
  EXPECT_TRUE(program.Out().starts_with(Name() + " " LUMVEX_VERSION "\n")) << program.Out();
  EXPECT_EQ(program.Err(), "");
}

// The second program is held to the same version macro, so the two cannot report different
// versions.
TEST(FramesTool, VersionIsTheProjects) {
  const std::string path = LUMVEX_FRAMES;
  test::Child program({path, "--version"}, {});
  EXPECT_EQ(program.Wait(5s), 0);
  EXPECT_TRUE(program.Out().starts_with(path.substr(path.rfind('/') + 1) + " " LUMVEX_VERSION "\n"))
      << program.Out();
}

TEST(ReportLines, HaveTheDocumentedForm) {
  // 2812 frames over 5 s are 562.4 a second; the time is shown with two decimals and the rate with
  // one.
  EXPECT_EQ(IntervalLine(2812, 5000000us), "2812 frames in 5.00 s = 562.4 fps\n");
  EXPECT_EQ(TotalLine(11240, 20000000us, 1920, 1080, "x11"),
            "total: 11240 frames in 20.00 s = 562.0 fps, 1920x1080, x11\n");
  // The thread count, only when it was given.
  EXPECT_EQ(TotalLine(11240, 20000000us, 201, 101, "wayland", 4),
            "total: 11240 frames in 20.00 s = 562.0 fps, 201x101, wayland, 4 threads\n");
  // One thread takes the singular.
  EXPECT_EQ(TotalLine(50, 1000000us, 201, 101, "x11", 1),
            "total: 50 frames in 1.00 s = 50.0 fps, 201x101, x11, 1 thread\n");
  // The hidden time is not among these values and starts at zero. 1198 pictures over 20 s give
  // 59.9 fps, and 4149 microseconds print as 4.1 ms.
  kit::PresentationFigures figures{1198, 0, 4149us, 9812us, kit::PictureClock::PutCompletion};
  EXPECT_EQ(ShownLine(figures, 20000000us),
            "shown: 1198 pictures in 20.00 s = 59.9 fps, 0 discarded, 0.00 s hidden, latency "
            "4.1 ms median, 9.8 ms 99th percentile, timed by put completion\n");
  // 3.0215 s prints as 3.02, and the rate stays 59.9: hidden time is reported but not taken off
  // the 20 s, which would give about 70.6.
  figures.hidden = 3021500us;
  EXPECT_EQ(ShownLine(figures, 20000000us),
            "shown: 1198 pictures in 20.00 s = 59.9 fps, 0 discarded, 3.02 s hidden, latency "
            "4.1 ms median, 9.8 ms 99th percentile, timed by put completion\n");
  // With no pictures the latencies are dashes, and a span of zero gives a rate of 0.0 rather than
  // a division by zero.
  EXPECT_EQ(ShownLine({}, 0us),
            "shown: 0 pictures in 0.00 s = 0.0 fps, 0 discarded, 0.00 s hidden, latency - ms "
            "median, - ms 99th percentile, timed by nothing\n");
  EXPECT_EQ(IntervalLine(0, 0us), "0 frames in 0.00 s = 0.0 fps\n");
}

// Each line in one write: a reader of the pipe never sees half of one.
TEST(LineWriter, WritesWholeLinesAndCountsThoseLost) {
  // As the program has it with --report.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The 10 ms bound how long a line waits for room in the pipe, which keeps the full-pipe case
  // below short.
  LineWriter writer(fds[1], 10ms);
  writer.Write("one\n");
  char buffer[16] = {};
  // One read returns all 4 bytes of the line and leaves the pipe empty for the next step.
  EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 4);
  EXPECT_EQ(writer.Failure(), "");
  // A full pipe, whose reader does not read: the line waits, then is lost.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // With O_NONBLOCK set, a write to the full pipe fails and ends the loop; a blocking one would
  // hang, since this same thread is the reader. Blocks of 4096 bytes, Linux's PIPE_BUF, go in
  // whole or not at all.
  std::string fill(4096, 'x');
  while (write(fds[1], fill.data(), fill.size()) > 0) {
  }
  writer.Write("two\n");
  // The counts run over the writer's whole life: "one" arrived and "two" was lost.
  EXPECT_EQ(writer.Failure(), "nothing read it; 1 of 2 lines lost");
  // With no reader left, writes fail with EPIPE. That reaches the writer as an error because
  // SIGPIPE is ignored above; otherwise the signal would end the test program.
  close(fds[0]);
  writer.Write("three\n");
  writer.Write("four\n");
  // The reason is now the later one, while the count still includes "two" from the full pipe:
  // three lost of four.
  EXPECT_EQ(writer.Failure(), "Broken pipe; 3 of 4 lines lost");
  close(fds[1]);
}

}  // namespace
}  // namespace lumvex
