// lumvex --log and --results on private Xvfb servers: what the rows and the figures say
// against the report's lines and against each other, at every end, and what a log that
// cannot be written costs.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>

#include "common/framelogformat.h"
#include "load.h"
#include "session.h"
#include "tmux.h"
#include "weston.h"

namespace lumvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kEndsWithin = 15s;
// The log's header line, without its line end.
constexpr std::string_view kHeader = framelog::kHeader.substr(0, framelog::kHeader.size() - 1);

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Row {
  int64_t frame;
  double startMs, traceMs, waitMs, frameMs;
  std::string outcome;
  std::optional<double> shownMs, latencyMs;
};

// The rows of a log; fails the test for a file that is none.
std::vector<Row> ReadLog(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  EXPECT_TRUE(std::getline(in, line)) << path;
  EXPECT_EQ(line, kHeader);
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    if (line.ends_with(",")) f.push_back("");
    if (f.size() != framelog::kColumnCount) {
      ADD_FAILURE() << "not a row: " << line;
      continue;
    }
    using namespace framelog;
    Row r{std::stoll(f[kFrame]), std::stod(f[kStart]), std::stod(f[kTrace]), std::stod(f[kWait]),
          std::stod(f[kFrameTime]), f[kOutcome], std::nullopt, std::nullopt};
    if (!f[kShownTime].empty()) r.shownMs = std::stod(f[kShownTime]);
    if (!f[kLatency].empty()) r.latencyMs = std::stod(f[kLatency]);
    rows.push_back(r);
  }
  return rows;
}

// The figures by their definitions, over the rows' frame times.
double Percentile(std::vector<double> sorted, double p) {
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size()) / 100 - 1e-9));
  return sorted[std::max<size_t>(rank, 1) - 1];
}
double LowFps(const std::vector<double>& sorted, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += sorted[sorted.size() - 1 - i];
  return 1000 / (sum / static_cast<double>(count));
}

void ExpectNear(double expected, const json& actual, const std::string& what) {
  ASSERT_TRUE(actual.is_number()) << what << ": " << actual;
  // The file rounds to thousandths of a ms or fps.
  EXPECT_NEAR(actual.get<double>(), expected, std::max(0.001 * std::abs(expected), 0.0011)) << what;
}

// Every figure of the results that the rows determine, recomputed by the definitions.
void ExpectFiguresOfRows(const std::vector<Row>& rows, const json& results) {
  std::vector<double> times;
  for (const Row& r : rows) times.push_back(r.frameMs);
  std::sort(times.begin(), times.end());
  ASSERT_FALSE(times.empty());
  const json& ft = results["frame_time_ms"];
  ExpectNear(Percentile(times, 50), ft["median"], "median");
  ExpectNear(Percentile(times, 90), ft["p90"], "p90");
  ExpectNear(Percentile(times, 99), ft["p99"], "p99");
  ExpectNear(Percentile(times, 99.9), ft["p99_9"], "p99_9");
  ExpectNear(times.back(), ft["max"], "max");
  ExpectNear(1000 / Percentile(times, 99), results["p1_fps"], "p1_fps");
  ExpectNear(1000 / Percentile(times, 99.9), results["p0_1_fps"], "p0_1_fps");
  ExpectNear(LowFps(times, (times.size() + 99) / 100), results["low_1_fps"], "low_1_fps");
  ExpectNear(LowFps(times, (times.size() + 999) / 1000), results["low_0_1_fps"], "low_0_1_fps");
}

json ReadJson(const fs::path& path) {
  const std::string text = ReadAll(path);
  const json j = json::parse(text, nullptr, false);
  EXPECT_TRUE(j.is_object()) << path << ": " << text;
  return j;
}

// No file but the ones named is left in the folder: no temporary file.
void ExpectOnly(const fs::path& folder, std::set<std::string> names) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) found.insert(e.path().filename());
  EXPECT_EQ(found, names);
}

// The results' error: none after a run that ended as asked (status 0), and otherwise the
// line that standard error says it in.
void ExpectErrorSaid(const json& results, int status, const std::string& err) {
  if (status == 0) {
    EXPECT_TRUE(results["error"].is_null()) << results["error"];
    return;
  }
  ASSERT_TRUE(results["error"].is_string()) << results["error"];
  const std::string line =
      fs::path(LUMVEX).filename().string() + ": " + results["error"].get<std::string>() + "\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

struct ModeCase {
  const char* mode;
  bool paced;  // fifo: a picture a refresh, each frame shown
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.mode; }

class LogAndResults : public ::testing::TestWithParam<ModeCase> {};

// A run's rows are its frames and its shown rows its pictures, as the report counts them;
// the figures of the results are those of the rows.
TEST_P(LogAndResults, AgreeWithTheReportAndEachOther) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  const TempFolder folder("runfiles");
  const fs::path log = folder.Path() / "run.csv", results = folder.Path() / "run.json";
  Session session(server.Name(), client,
                  {"--report", "--present-mode", GetParam().mode, "--duration", "4", "--log",
                   log.string(), "--results", results.string()});
  const LoadProbe load;
  ASSERT_EQ(session.Program().Wait(30s), std::optional<int>(0)) << session.Program().Err();
  const double stretch = load.Stretch();
  EXPECT_EQ(session.Program().Err(), "");
  const Report report = ParseReport(session.Program().Out());
  ASSERT_TRUE(report.total && report.shown) << session.Program().Out();
  const std::vector<Row> rows = ReadLog(log);
  ASSERT_EQ(static_cast<int64_t>(rows.size()), report.total->counts.frames);
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].frame, static_cast<int64_t>(i + 1));
  std::vector<double> shownAt;
  for (const Row& r : rows) {
    EXPECT_EQ(r.outcome == "shown", r.shownMs.has_value()) << r.frame;
    if (r.shownMs) shownAt.push_back(*r.shownMs);
    // A frame's time holds its tracing and its wait; each frame starts where the one
    // before ended.
    EXPECT_GE(r.frameMs + 0.0025, r.traceMs + r.waitMs) << r.frame;
    if (r.frame > 1) {
      const Row& before = rows[static_cast<size_t>(r.frame - 2)];
      EXPECT_NEAR(r.startMs, before.startMs + before.frameMs, 0.0025) << r.frame;
    }
  }
  EXPECT_EQ(static_cast<int64_t>(shownAt.size()), report.shown->counts.frames);
  EXPECT_TRUE(std::is_sorted(shownAt.begin(), shownAt.end()));

  const json j = ReadJson(results);
  EXPECT_EQ(j["frames"], report.total->counts.frames);
  EXPECT_EQ(j["shown"]["pictures"], report.shown->counts.frames);
  EXPECT_NEAR(j["shown"]["hidden_s"].get<double>(), report.shown->hiddenSeconds, 0.01);
  EXPECT_EQ(j["display"], "x11");
  EXPECT_EQ(j["server"], "Xvfb");
  EXPECT_EQ(j["options"]["present_mode"], GetParam().mode);
  EXPECT_EQ(j["shown"]["timed_by"], "put completion");
  ExpectFiguresOfRows(rows, j);
  if (GetParam().paced) {
    std::vector<double> between;
    for (size_t i = 1; i < shownAt.size(); ++i) between.push_back(shownAt[i] - shownAt[i - 1]);
    std::sort(between.begin(), between.end());
    ASSERT_FALSE(between.empty());
    std::vector<double> tracing;
    for (const Row& r : rows) tracing.push_back(r.traceMs);
    std::sort(tracing.begin(), tracing.end());
    // Xvfb has no refresh rate: the display's own 60 Hz, for a render thread that keeps up
    // (a sanitizer's can trace slower than that), give or take what the load measured
    // during the run stretches the display thread's wake-ups by.
    const double median = between[between.size() / 2];
    if (tracing[tracing.size() / 2] < 10) {
      EXPECT_NEAR(median, 1000.0 / 60, 1.5 * stretch) << "the load stretched the run " << stretch
                                                      << " times";
    } else {
      EXPECT_GE(median, 1000.0 / 60 - 1.5);
    }
  }
  ExpectOnly(folder.Path(), {"run.csv", "run.json"});
}

INSTANTIATE_TEST_SUITE_P(, LogAndResults,
                         ::testing::Values(ModeCase{"fifo", true}, ModeCase{"mailbox", false}),
                         [](const auto& info) { return std::string(info.param.mode); });

// On a headless weston, timed by its presentation feedback: the rows again agree with the
// report and the figures with the rows, and losing the compositor still leaves both files.
TEST(LogAndResultsOnWeston, AgreeWithTheReportAndSurviveTheCompositor) {
  if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "compositor killed" : "run to its end");
    Weston weston("headless", "desktop-shell", "640x360");
    ASSERT_TRUE(weston.WaitUntilReady(20s)) << weston.Log();
    const TempFolder folder("runfiles");
    const fs::path log = folder.Path() / "run.csv", results = folder.Path() / "run.json";
    Child program({LUMVEX, "--report", "--present-mode", "fifo", "--duration", "3", "--log",
                   log.string(), "--results", results.string()},
                  weston.ClientEnv());
    if (killed) {
      std::this_thread::sleep_for(1500ms);
      weston.Kill();
    }
    ASSERT_EQ(program.Wait(30s), std::optional<int>(killed ? 1 : 0)) << program.Err();
    const Report report = ParseReport(program.Out());
    ASSERT_TRUE(report.total && report.shown) << program.Out();
    const std::vector<Row> rows = ReadLog(log);
    ASSERT_EQ(static_cast<int64_t>(rows.size()), report.total->counts.frames);
    const json j = ReadJson(results);
    EXPECT_EQ(j["frames"], report.total->counts.frames);
    EXPECT_EQ(j["display"], "wayland");
    ExpectErrorSaid(j, killed ? 1 : 0, program.Err());
    ExpectFiguresOfRows(rows, j);
    if (!killed) {
      EXPECT_EQ(j["server"], "weston");
      EXPECT_EQ(j["shown"]["timed_by"], "presentation feedback");
      const auto shown = std::ranges::count_if(rows, [](const Row& r) { return r.outcome == "shown"; });
      EXPECT_EQ(shown, report.shown->counts.frames);
    }
    ExpectOnly(folder.Path(), {"run.csv", "run.json"});
  }
}

// A compositor that holds a picture (stopped here for 6 s, some thousands of frames in
// mailbox mode at this machine's pace) is what is measured, not a log that cannot keep up:
// the held frame's row waits for its fate by time, the rows agree with the report, and the
// status is 0. The rows' waits longer than that are the recorder's own tests.
TEST(LogAndResultsOnWeston, AgreeWithTheReportAfterAHeldPicture) {
  if (!Weston::Installed()) GTEST_SKIP() << Weston::kMissing;
  Weston weston("headless", "desktop-shell", "640x360");
  ASSERT_TRUE(weston.WaitUntilReady(20s)) << weston.Log();
  const TempFolder folder("runfiles");
  const fs::path log = folder.Path() / "run.csv";
  Child program({LUMVEX, "--report", "--present-mode", "mailbox", "--duration", "9", "--log",
                 log.string()},
                weston.ClientEnv());
  std::this_thread::sleep_for(1500ms);
  weston.Freeze();
  std::this_thread::sleep_for(6s);
  weston.Thaw();
  ASSERT_EQ(program.Wait(30s), std::optional<int>(0)) << program.Err();
  EXPECT_TRUE(SaidBesidesDecorations(program).empty()) << program.Err();
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.total && report.shown) << program.Out();
  const std::vector<Row> rows = ReadLog(log);
  ASSERT_EQ(static_cast<int64_t>(rows.size()), report.total->counts.frames);
  const auto shown = std::ranges::count_if(rows, [](const Row& r) { return r.outcome == "shown"; });
  EXPECT_EQ(shown, report.shown->counts.frames);
}

// In a terminal, the picture being standard output: the rows against the results' counts.
TEST(LogAndResultsInATerminal, AgreeWithEachOther) {
  Tmux tmux(120, 40,
            std::string(LUMVEX) +
                " --duration 3 --log run.csv --results run.json; echo $? > status");
  ASSERT_TRUE(tmux.Started());
  const fs::path folder = tmux.Folder();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(folder / "status"); }, 30s));
  EXPECT_EQ(ReadAll(folder / "status"), "0\n");
  const std::vector<Row> rows = ReadLog(folder / "run.csv");
  const json j = ReadJson(folder / "run.json");
  EXPECT_EQ(j["display"], "terminal");
  EXPECT_EQ(j["frames"], rows.size());
  EXPECT_EQ(j["shown"]["timed_by"], "terminal writes");
  const auto shown = std::ranges::count_if(rows, [](const Row& r) { return r.outcome == "shown"; });
  EXPECT_EQ(j["shown"]["pictures"], shown);
  ExpectFiguresOfRows(rows, j);
}

// A log to standard output, a terminal, where no desktop is: the picture is not drawn over
// the rows, nor the rows into the picture. The run ends as without a display, saying why.
TEST(LogAndResultsInATerminal, LogToStandardOutputKeepsTheTerminalDisplayOff) {
  Tmux tmux(
      120, 40,
      std::string(LUMVEX) + " --duration 1 --log - --results run.json 2> err; echo $? > status");
  ASSERT_TRUE(tmux.Started());
  const fs::path folder = tmux.Folder();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(folder / "status"); }, 30s));
  EXPECT_EQ(ReadAll(folder / "status"), "1\n");
  const std::string err = ReadAll(folder / "err");
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  EXPECT_NE(err.find("; the terminal is not drawn in, as standard output is for --log -\n"),
            std::string::npos)
      << err;
  const json j = ReadJson(folder / "run.json");
  EXPECT_EQ(j["frames"], 0);
  ExpectErrorSaid(j, 1, err);
  // The log, its header alone, on the terminal.
  const std::string screen = tmux.Capture();
  EXPECT_NE(screen.find(kHeader), std::string::npos) << screen;
}

// The results to standard output with the terminal display: written once the terminal is
// given back, whole.
TEST(LogAndResultsInATerminal, ResultsToStandardOutputFollowThePicture) {
  // Tall enough for the whole object, which the screen's capture must hold from its top.
  Tmux tmux(120, 100, std::string(LUMVEX) + " --duration 1 --results - 2> err; echo $? > status");
  ASSERT_TRUE(tmux.Started());
  const fs::path folder = tmux.Folder();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(folder / "status"); }, 30s));
  EXPECT_EQ(ReadAll(folder / "status"), "0\n") << ReadAll(folder / "err");
  const std::string screen = tmux.Capture();
  EXPECT_NE(screen.find("\"display\": \"terminal\""), std::string::npos) << screen;
  EXPECT_NE(screen.find("\"timed_by\": \"terminal writes\""), std::string::npos) << screen;
}

struct EndCase {
  const char* name;
  void (*end)(Session&, XServer&, std::unique_ptr<XClient>&);
  int status;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ResultsAtTheEnd : public ::testing::TestWithParam<EndCase> {};

// However the run ends, the results are whole and count the total line's frames.
TEST_P(ResultsAtTheEnd, AreWholeAndCountTheTotalLinesFrames) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  auto client = std::make_unique<XClient>(server.Name());
  const TempFolder folder("runfiles");
  const fs::path log = folder.Path() / "run.csv", results = folder.Path() / "run.json";
  Session session(server.Name(), *client,
                  {"--report", "--log", log.string(), "--results", results.string()});
  ASSERT_TRUE(session.WaitForWindow(20s)) << session.Program().Err();
  ASSERT_TRUE(WaitFor([&] { return session.TitleShowsRate(); }, 10s));
  std::this_thread::sleep_for(1s);
  GetParam().end(session, server, client);
  ASSERT_EQ(session.Program().Wait(kEndsWithin), std::optional<int>(GetParam().status))
      << session.Program().Err();
  const Report report = ParseReport(session.Program().Out());
  ASSERT_TRUE(report.total) << session.Program().Out();
  const json j = ReadJson(results);
  EXPECT_EQ(j["frames"], report.total->counts.frames);
  EXPECT_EQ(static_cast<int64_t>(ReadLog(log).size()), report.total->counts.frames);
  ExpectErrorSaid(j, GetParam().status, session.Program().Err());
  ExpectOnly(folder.Path(), {"run.csv", "run.json"});
}

INSTANTIATE_TEST_SUITE_P(
    , ResultsAtTheEnd,
    ::testing::Values(
        EndCase{"OnSigterm", [](Session& s, XServer&, auto&) { s.Program().Signal(SIGTERM); }, 0},
        EndCase{"WhenTheXServerIsKilled",
                [](Session&, XServer& server, std::unique_ptr<XClient>& client) {
                  client.reset();  // it would die with the server too
                  server.Kill();
                },
                1}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe whose reader never reads, and that holds little; or whose reader goes away after
// its first rows.
class StuckPipe {
 public:
  StuckPipe(const fs::path& path, bool goes) {
    mkfifo(path.c_str(), 0600);
    fReader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fcntl(fReader, F_SETPIPE_SZ, 4096);
    if (goes) {
      // Once the first rows have come: the writer has opened the pipe by then.
      fCloser = std::thread([this] {
        pollfd in{fReader, POLLIN, 0};
        poll(&in, 1, 20000);
        close(std::exchange(fReader, -1));
      });
    }
  }
  ~StuckPipe() {
    if (fCloser.joinable()) fCloser.join();
    if (fReader >= 0) close(fReader);
  }

 private:
  int fReader = -1;
  std::thread fCloser;
};

struct UnwritableCase {
  const char* name;
  // The log's path in the test's folder, made ready.
  std::string (*prepare)(const fs::path& folder, std::unique_ptr<StuckPipe>& pipe);
  const char* says;
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class UnwritableLog : public ::testing::TestWithParam<UnwritableCase> {};

// A log that cannot be written costs the log, not the window: the run lasts as long as it
// was asked to, the end says so in one line, and the status is 1.
TEST_P(UnwritableLog, IsSaidInOneLineAndLeavesTheWindowAlone) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  const TempFolder folder("runfiles");
  std::unique_ptr<StuckPipe> pipe;
  const std::string log = GetParam().prepare(folder.Path(), pipe);
  std::vector<std::string> args = {"--report", "--duration", "3", "--log", log};
  // A folder that is read-only for its user: root may write any folder, so the program
  // runs as nobody.
  const AsNobody nobody(LUMVEX);
  ASSERT_FALSE(nobody.Command().empty()) << "the user nobody cannot run " << LUMVEX;
  std::vector<std::string> command = nobody.Command();
  command.insert(command.end(), args.begin(), args.end());
  Child program(command, {"DISPLAY=" + server.Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(program.Wait(30s), std::optional<int>(1)) << program.Err();
  EXPECT_GE(Seconds(Clock::now() - start), 3.0);
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.total) << program.Out();
  EXPECT_GT(report.total->counts.frames, 10);
  EXPECT_NEAR(report.total->counts.seconds, 3.0, 0.5);
  const std::vector<std::string> lines = Lines(program.Err());
  ASSERT_EQ(lines.size(), 1u) << program.Err();
  EXPECT_NE(lines[0].find(GetParam().says), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    , UnwritableLog,
    ::testing::Values(
        UnwritableCase{"DevFull", [](const fs::path&, auto&) { return std::string("/dev/full"); },
                       "cannot write '/dev/full': No space left on device"},
        UnwritableCase{"InAReadOnlyFolder",
                       [](const fs::path& folder, auto&) {
                         fs::create_directory(folder / "ro");
                         fs::permissions(folder, fs::perms::all, fs::perm_options::add);
                         fs::permissions(folder / "ro", fs::perms(0555));
                         return (folder / "ro/run.csv").string();
                       },
                       "refused a temporary file: Permission denied"},
        UnwritableCase{"ToAPipeNobodyReads",
                       [](const fs::path& folder, std::unique_ptr<StuckPipe>& pipe) {
                         fs::permissions(folder, fs::perms::all, fs::perm_options::add);
                         pipe = std::make_unique<StuckPipe>(folder / "pipe", false);
                         fs::permissions(folder / "pipe", fs::perms(0666));
                         return (folder / "pipe").string();
                       },
                       "nothing read it"},
        UnwritableCase{"ToANamedPipeNobodyOpened",
                       [](const fs::path& folder, auto&) {
                         fs::permissions(folder, fs::perms::all, fs::perm_options::add);
                         mkfifo((folder / "pipe").c_str(), 0666);
                         fs::permissions(folder / "pipe", fs::perms(0666));
                         return (folder / "pipe").string();
                       },
                       "nothing reads it"},
        UnwritableCase{"ToAPipeWhoseReaderGoes",
                       [](const fs::path& folder, std::unique_ptr<StuckPipe>& pipe) {
                         fs::permissions(folder, fs::perms::all, fs::perm_options::add);
                         pipe = std::make_unique<StuckPipe>(folder / "pipe", true);
                         fs::permissions(folder / "pipe", fs::perms(0666));
                         return (folder / "pipe").string();
                       },
                       "Broken pipe"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumvex::test
