// lumvex against whatever the user or the desktop does: closed or signalled at any moment,
// resized wildly, left running, and losing its display server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "load.h"
#include "session.h"
#include "subprocess.h"
#include "tmux.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// How long a program that is told to end may take, from the telling to its exit, on a
// machine that gives it the cores it asks for (the bound stretches with the load: see
// WaitForEnd).
constexpr auto kEndsWithin = 1s;
constexpr auto kEndsWithinAfterDisplayLoss = 2s;
// Generous: the first run on a loaded machine, or under a sanitizer, starts slowly.
constexpr auto kWindowWithin = 20s;

// Runs of lumvex one after another on one X server shared by a test's runs.
class OnOneServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sServer = new XServer;
    sClient = new XClient(sServer->Name());
  }
  static void TearDownTestSuite() {
    delete sClient;
    delete sServer;
  }
  void SetUp() override {
    ASSERT_FALSE(sServer->Name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(sClient->Connected());
  }

  // A new run with `args`, once its window is up.
  std::unique_ptr<Session> Start(const std::vector<std::string>& args = {}) {
    auto session = std::make_unique<Session>(sServer->Name(), *sClient, args);
    if (!session->WaitForWindow(kWindowWithin)) {
      ADD_FAILURE() << "no window; standard error: " << session->Program().Err();
      return nullptr;
    }
    return session;
  }

  static XServer* sServer;
  static XClient* sClient;
};

XServer* OnOneServer::sServer = nullptr;
XClient* OnOneServer::sClient = nullptr;

// A test's random numbers, from a seed it reports so that a failure can be rerun alike.
std::mt19937 Random() {
  const unsigned seed = std::random_device{}();
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::printf("seed %u\n", seed);
  return std::mt19937(seed);
}

// Whether a System V shared memory segment that process `pid` made is still there: SDL
// hands its pictures to the X server in one.
bool SharedMemoryOf(pid_t pid) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, perms = 0, size = 0, creator = 0;
    fields >> key >> id >> perms >> size >> creator;
    if (creator == pid) return true;
  }
  return false;
}

bool OneLine(const std::string& text) {
  return text.ends_with('\n') && std::ranges::count(text, '\n') == 1;
}

// Checks that what the ended program held outside itself is let go: its window (and with
// it its connection to the X server) and its shared memory.
void ExpectNothingLeftBehind(Session& session, XClient* client) {
  const pid_t pid = session.Program().Pid();
  EXPECT_TRUE(WaitFor([&] { return !SharedMemoryOf(pid); }, 1s)) << "shared memory left";
  if (client != nullptr) {
    EXPECT_TRUE(WaitFor([&] { return client->WindowOf(pid) == 0; }, 1s)) << "window left";
  }
}

// Checks that the program ended within the bound with status 0, printed nothing and left
// nothing behind.
void ExpectCleanEnd(Session& session, XClient& client, Clock::duration within) {
  const TimedEnd end = WaitForEnd(session.Program(), within);
  EXPECT_EQ(end.status, std::optional<int>(0))
      << "ended with that status (nothing: still running) after " << end.seconds << " s, of the "
      << end.allowedSeconds << " s that the load allowed";
  EXPECT_EQ(session.Program().Err(), "");
  EXPECT_EQ(session.Program().Out(), "");
  ExpectNothingLeftBehind(session, &client);
}

// One way of telling the program to end, tried at many moments.
struct Ending {
  const char* name;
  int runs;
  void (*act)(Session& session, XClient& client);
  // Of the window at the start; a large one keeps the display thread drawing big pictures.
  std::vector<std::string> args = {};
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class EndsCleanly : public OnOneServer, public ::testing::WithParamInterface<Ending> {};

// The window shows up as soon as the display has mapped it, often before the render thread
// has finished its first frame: the first runs end right then. The others end after a
// random time; some while a burst of resizes keeps the window's thread busy holding the
// window's lock, which the render thread then waits for in Paint(). Titles change in half
// of all frames, so many runs end while one is being set.
TEST_P(EndsCleanly, WithStatusZeroAndNothingPrintedAtAnyMoment) {
  std::mt19937 random = Random();
  std::uniform_int_distribution<int> delayMs(0, 400), size(120, 700);
  for (int run = 0; run < GetParam().runs; ++run) {
    const int delay = run < GetParam().runs / 4 ? 0 : delayMs(random);
    const bool resizing = run % 3 == 2;
    SCOPED_TRACE("run " + std::to_string(run) + " after " + std::to_string(delay) + " ms" +
                 (resizing ? " while resizing" : ""));
    const std::unique_ptr<Session> session = Start(GetParam().args);
    ASSERT_TRUE(session);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    for (int i = 0; resizing && i < 5; ++i) {
      sClient->Resize(session->Window(), size(random), size(random));
    }
    GetParam().act(*session, *sClient);
    ExpectCleanEnd(*session, *sClient, kEndsWithin);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , EndsCleanly,
    ::testing::Values(
        Ending{"OnACloseRequestFromTheDesktop", 36,
               [](Session& s, XClient& client) { client.SendClose(s.Window()); }},
        Ending{"OnSigint", 12, [](Session& s, XClient&) { s.Program().Signal(SIGINT); }},
        Ending{"OnSigterm", 12, [](Session& s, XClient&) { s.Program().Signal(SIGTERM); }},
        Ending{"OnACloseRequestWhenLarge",
               12,
               [](Session& s, XClient& client) { client.SendClose(s.Window()); },
               {"--size", "1920x1080"}},
        Ending{"OnSigtermWhenLarge",
               8,
               [](Session& s, XClient&) { s.Program().Signal(SIGTERM); },
               {"--size", "3840x2160"}},
        // The render thread ends in the middle of a frame that its workers trace with it.
        Ending{"OnACloseRequestWithFourThreads",
               16,
               [](Session& s, XClient& client) { client.SendClose(s.Window()); },
               {"--threads", "4"}},
        Ending{"OnSigintWithFourThreads",
               8,
               [](Session& s, XClient&) { s.Program().Signal(SIGINT); },
               {"--threads", "4"}},
        Ending{"OnSigtermWithFourThreads",
               8,
               [](Session& s, XClient&) { s.Program().Signal(SIGTERM); },
               {"--threads", "4"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard descriptors closed at the start: no pipe or socket of the program's own takes
// their numbers, so that the report's lines cannot come back as a signal, say, and the run
// goes its full length. A closed standard output takes no report, as a full one does not.
struct Closed {
  const char* name;
  const char* redirect;
  int status;
  const char* error;  // what standard error ends with, if it is open
  bool reported;      // whether standard output is open and gets the whole report
};

void PrintTo(const Closed& closed, std::ostream* out) { *out << closed.name; }

class ClosedDescriptors : public OnOneServer, public ::testing::WithParamInterface<Closed> {};

// Past the first interval line, which went into the program's own pipe.
TEST_P(ClosedDescriptors, AtTheStartCostNoSignalAndNoFalseFailure) {
  const Clock::time_point start = Clock::now();
  Child program(
      {"sh", "-c", std::string("exec \"$0\" --report --duration 6 ") + GetParam().redirect, LUMVEX},
      {"DISPLAY=" + sServer->Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  ASSERT_EQ(program.Wait(30s), GetParam().status) << program.Err();
  EXPECT_GE(Seconds(Clock::now() - start), 6.0);
  EXPECT_TRUE(program.Err().ends_with(GetParam().error)) << program.Err();
  if (GetParam().reported) {
    const Report report = ParseReport(program.Out());
    EXPECT_EQ(report.intervals.size(), 1u) << program.Out();
    EXPECT_TRUE(report.total) << program.Out();
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ClosedDescriptors,
    ::testing::Values(Closed{"InputAndOutput", "<&- >&-", 1,
                             ": cannot write the report to standard output: Bad file descriptor; "
                             "3 of 3 lines lost\n",
                             false},
                      Closed{"InputAndError", "<&- 2>&-", 0, "", true},
                      Closed{"AllThree", "<&- >&- 2>&-", 1, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

using StoppedProgram = OnOneServer;

// Stopped past two of the report's ticks (as Ctrl-Z or SIGSTOP do) and continued: the
// time it was stopped is one long interval, and no line has no time in it.
TEST_F(StoppedProgram, ReportsTheTimeStoppedAsOneInterval) {
  const std::unique_ptr<Session> session = Start({"--report"});
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitFor([&] { return session->TitleShowsRate(); }, 10s));
  session->Program().Signal(SIGSTOP);
  std::this_thread::sleep_for(11s);
  session->Program().Signal(SIGCONT);
  std::this_thread::sleep_for(1s);
  session->Program().Signal(SIGTERM);
  ASSERT_EQ(session->Program().Wait(10s), std::optional<int>(0)) << session->Program().Err();
  const std::string out = session->Program().Out();
  const Report report = ParseReport(out);
  EXPECT_TRUE(report.total) << out;
  EXPECT_TRUE(report.others.empty()) << out;
  // A slow start may see one regular line first.
  EXPECT_EQ(
      std::ranges::count_if(report.intervals, [](const ReportLine& l) { return l.seconds >= 11; }),
      1)
      << out;
  for (const ReportLine& line : report.intervals) EXPECT_GE(line.seconds, 4.9) << out;
}

// SIGHUP ends a desktop run as SIGTERM does; a signal ignored by whoever started the
// program (nohup, a script's background job) stays ignored.
struct Inherited {
  const char* name;
  const char* ignored;        // for env --ignore-signal, or empty
  std::vector<int> survived;  // sent first, each to no effect
  int ender;
  std::vector<std::string> args = {};
};

void PrintTo(const Inherited& inherited, std::ostream* out) { *out << inherited.name; }

class Signals : public OnOneServer, public ::testing::WithParamInterface<Inherited> {};

TEST_P(Signals, EndTheRunInOrderUnlessIgnoredFromTheStart) {
  std::vector<std::string> argv = {LUMVEX, "--report"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  if (*GetParam().ignored != '\0') {
    argv.insert(argv.begin(), {"env", std::string("--ignore-signal=") + GetParam().ignored});
  }
  Child program(argv, {"DISPLAY=" + sServer->Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  ASSERT_TRUE(WaitFor([&] { return sClient->WindowOf(program.Pid()) != 0; }, kWindowWithin))
      << program.Err();
  for (const int signal : GetParam().survived) {
    program.Signal(signal);
    EXPECT_EQ(program.Wait(500ms), std::nullopt) << sigabbrev_np(signal) << " ended it";
  }
  program.Signal(GetParam().ender);
  EXPECT_EQ(program.Wait(5s), std::optional<int>(0)) << "(nothing: still running)";
  EXPECT_EQ(program.Err(), "");
  const Report report = ParseReport(program.Out());
  EXPECT_TRUE(report.total) << program.Out();
  EXPECT_TRUE(report.others.empty()) << program.Out();
}

INSTANTIATE_TEST_SUITE_P(
    , Signals,
    ::testing::Values(Inherited{"SighupAsSigterm", "", {}, SIGHUP},
                      Inherited{"SighupAndSigtermIgnored", "HUP,TERM", {SIGHUP, SIGTERM}, SIGINT},
                      Inherited{"SigintIgnored", "INT", {SIGINT}, SIGTERM},
                      Inherited{"SighupWithFourThreads", "", {}, SIGHUP, {"--threads", "4"}}),
    [](const auto& info) { return std::string(info.param.name); });

using Resizing = OnOneServer;

TEST_F(Resizing, AHundredTimesInTwoSecondsLeavesAFrameAtTheLastSizeAndACleanEnd) {
  const std::unique_ptr<Session> session = Start();
  ASSERT_TRUE(session);
  std::mt19937 random = Random();
  std::uniform_int_distribution<int> width(100, 900), height(50, 600);
  for (int i = 0; i < 99; ++i) {
    sClient->Resize(session->Window(), width(random), height(random));
    std::this_thread::sleep_for(20ms);
  }
  sClient->Resize(session->Window(), 333, 177);
  Frames frames;
  EXPECT_TRUE(session->WaitForFrameAt(Geometry{100, 100, 333, 177}, frames, std::nullopt, kFrameSeenWithin))
      << "no frame of the fly-through at 333 x 177";
  sClient->SendClose(session->Window());
  ExpectCleanEnd(*session, *sClient, kEndsWithin);
}

using DestroyedWindow = OnOneServer;

// Another program destroys the window (xdotool windowclose does): nothing is left to show
// the fly-through in, and the program ends as on any loss of its display, saying so.
TEST_F(DestroyedWindow, EndsTheProgramWithinASecondWithOneLineAndStatusOne) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "destroyed while running" : "destroyed as soon as it is mapped");
    const std::unique_ptr<Session> session = Start();
    ASSERT_TRUE(session);
    if (running) {
      ASSERT_TRUE(WaitFor([&] { return session->TitleShowsRate(); }, 10s));
    }
    sClient->Destroy(session->Window());
    const TimedEnd end = WaitForEnd(session->Program(), kEndsWithin);
    EXPECT_EQ(end.status, std::optional<int>(1))
        << "ended with that status (nothing: still running) after " << end.seconds << " s of "
        << end.allowedSeconds;
    const std::string err = session->Program().Err();
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with(": the window was destroyed by another program\n")) << err;
    EXPECT_EQ(session->Program().Out(), "");
    ExpectNothingLeftBehind(*session, sClient);
  }
}

// A server that stops answering (stopped, as a hung one) holds the display thread in its
// call to the server for as long as it is stopped. A signal still ends the program
// promptly and as usual; the display thread is left behind.
class StoppedServer : public ::testing::TestWithParam<int> {};

TEST_P(StoppedServer, StillLetsASignalEndTheProgramWithStatusZero) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  Session session(server.Name(), client);
  ASSERT_TRUE(session.WaitForWindow(kWindowWithin)) << session.Program().Err();
  ASSERT_TRUE(WaitFor([&] { return session.TitleShowsRate(); }, 10s));
  server.Freeze();
  std::this_thread::sleep_for(200ms);  // until the display thread waits for the server
  session.Program().Signal(GetParam());
  const TimedEnd end = WaitForEnd(session.Program(), 1500ms);
  server.Thaw();
  EXPECT_EQ(end.status, std::optional<int>(0))
      << "ended with that status (nothing: still running) after " << end.seconds << " s of "
      << end.allowedSeconds;
  EXPECT_EQ(session.Program().Err(), "");
  EXPECT_EQ(session.Program().Out(), "");
  ExpectNothingLeftBehind(session, &client);
}

INSTANTIATE_TEST_SUITE_P(, StoppedServer, ::testing::Values(SIGTERM, SIGINT), [](const auto& info) {
  return std::string(info.param == SIGTERM ? "OnSigterm" : "OnSigint");
});

// A run of lumvex --report whose standard output stops taking anything once the run has
// gone on a while: the end's writes (the report's held and last lines, the terminal's
// hand-back, a last line on standard error) then share one second in all.
class StalledOutput {
 public:
  virtual ~StalledOutput() = default;
  // Why the run could not start, or empty.
  virtual std::string Missing() const = 0;
  // The program's process id once it runs, or 0.
  virtual pid_t Program() = 0;
  // From now on nothing reads what the program writes to its standard output.
  virtual void Stall() = 0;
  virtual void Unstall() = 0;
  // The program's exit status, once it has ended and it is known.
  virtual std::optional<int> Status() = 0;
  // What the program wrote on standard error, where the test can see it.
  virtual std::string Err() = 0;
};

// In a tmux pane whose server is stopped (SIGSTOP): the terminal, drawn in and holding the
// report's 5-second lines until it is given back, takes nothing more.
class StoppedTerminal final : public StalledOutput {
 public:
  StoppedTerminal()
      : fPane(200, 50,
              "sh -c 'echo $$ > pid; exec \"$0\" --report' " + std::string(LUMVEX) +
                  "; echo $? > status; exec sleep 600") {}
  std::string Missing() const override { return fPane.Started() ? "" : "tmux did not start"; }
  pid_t Program() override {
    const std::string id = File("pid");
    return id.ends_with('\n') ? std::atoi(id.c_str()) : 0;
  }
  void Stall() override { kill(fPane.Server(), SIGSTOP); }
  void Unstall() override { kill(fPane.Server(), SIGCONT); }
  std::optional<int> Status() override {
    if (!WaitFor([&] { return File("status").ends_with('\n'); }, 5s)) return std::nullopt;
    return std::atoi(File("status").c_str());
  }
  // Standard error is the stopped terminal too.
  std::string Err() override { return ""; }

 private:
  std::string File(const std::string& name) const { return ReadWhole(fPane.Folder() + "/" + name); }

  Tmux fPane;
};

// On an X server, standard output a pipe that is full and that nobody reads: a FIFO that
// the test fills and keeps open for reading, so that the program's lines wait for room.
class FullPipe final : public StalledOutput {
 public:
  FullPipe() {
    char folder[] = "/tmp/lumvex-pipe-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    fFolder = folder;
    const std::string fifo = fFolder + "/out";
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
    fReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fFiller = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fReader < 0 || fFiller < 0 || fServer.Name().empty()) return;
    fProgram.emplace(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" --report > \"$1\"", LUMVEX, fifo},
        std::vector<std::string>{"DISPLAY=" + fServer.Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER",
                                 "KIT_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=disabled:"});
  }
  ~FullPipe() override {
    fProgram.reset();
    for (const int fd : {fReader, fFiller}) {
      if (fd >= 0) close(fd);
    }
    if (!fFolder.empty()) std::filesystem::remove_all(fFolder);
  }
  std::string Missing() const override {
    return fProgram ? "" : "no X server, or no FIFO: " + std::string(std::strerror(errno));
  }
  pid_t Program() override { return fProgram->Pid(); }
  void Stall() override {
    const std::string bytes(4096, '.');
    while (write(fFiller, bytes.data(), bytes.size()) > 0) {
    }
  }
  // Drained, so that nothing waits on it at the end.
  void Unstall() override {
    char bytes[4096];
    while (read(fReader, bytes, sizeof bytes) > 0) {
    }
  }
  std::optional<int> Status() override { return fProgram->Wait(5000ms); }
  std::string Err() override { return fProgram->Err(); }

 private:
  XServer fServer;
  std::string fFolder;
  int fReader = -1, fFiller = -1;
  std::optional<Child> fProgram;
};

struct Stall {
  const char* name;
  std::unique_ptr<StalledOutput> (*make)();
};

void PrintTo(const Stall& stall, std::ostream* out) { *out << stall.name; }

class EndsWithinASecond : public ::testing::TestWithParam<Stall> {};

// After 20 seconds, four 5-second lines are held or on their way: each used to wait a
// second of its own.
TEST_P(EndsWithinASecond, OnSigtermAfterALongRunWhateverStandardOutputHolds) {
  const std::unique_ptr<StalledOutput> run = GetParam().make();
  ASSERT_EQ(run->Missing(), "");
  ASSERT_TRUE(WaitFor([&] { return run->Program() > 0; }, kWindowWithin));
  const pid_t program = run->Program();
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(StateOf(program) != 0 && StateOf(program) != 'Z') << "ended early: " << run->Err();
  run->Stall();
  // A terminal's buffer fills at once with the pictures drawn in it.
  std::this_thread::sleep_for(300ms);
  const Clock::time_point asked = Clock::now();
  kill(program, SIGTERM);
  const bool ended = WaitFor(
      [&] {
        const char state = StateOf(program);
        return state == 0 || state == 'Z';
      },
      1500ms);
  const double took = Seconds(Clock::now() - asked);
  run->Unstall();
  EXPECT_TRUE(ended) << "still running " << took << " s after SIGTERM";
  std::printf("ended %.2f s after SIGTERM\n", took);
  // The report did not get out whole, which the status says.
  EXPECT_EQ(run->Status(), std::optional<int>(1)) << run->Err();
  const std::string err = run->Err();
  if (!err.empty()) {
    EXPECT_TRUE(err.find(": cannot write the report to standard output: nothing read it; ") !=
                    std::string::npos &&
                OneLine(err))
        << err;
  }
}

INSTANTIATE_TEST_SUITE_P(, EndsWithinASecond,
                         ::testing::Values(Stall{"InAStoppedTerminal",
                                                 []() -> std::unique_ptr<StalledOutput> {
                                                   return std::make_unique<StoppedTerminal>();
                                                 }},
                                           Stall{"IntoAFullPipe",
                                                 []() -> std::unique_ptr<StalledOutput> {
                                                   return std::make_unique<FullPipe>();
                                                 }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The resident size of process `pid` in bytes, or 0 once it is gone.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t Median(std::vector<int64_t> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

using LongRun = OnOneServer;

// Growth allowed between the early and the late samples. A sanitizer's runtime keeps
// records that grow with every allocation and free (AddressSanitizer holds freed memory
// back for a while), so its builds get more room; a plain build's resident size does not
// move at all once it runs.
#ifdef LUMVEX_SANITIZED
constexpr int64_t kMemoryMargin = 2 << 20;
#else
constexpr int64_t kMemoryMargin = 256 << 10;
#endif

// Frames and titles come thousands of times in the run: anything kept per frame or per
// title (a hundred bytes a title will do) shows as growth between the early and the late
// samples, ten seconds apart.
TEST_F(LongRun, KeepsItsMemoryFlatForSixteenSeconds) {
  const std::unique_ptr<Session> session = Start();
  ASSERT_TRUE(session);
  const pid_t pid = session->Program().Pid();
  std::vector<int64_t> early, late;
  const auto start = Clock::now();
  for (auto at = start; at < start + 16s; at += 250ms) {
    std::this_thread::sleep_until(at);
    const double t = Seconds(at - start);
    if (t >= 2 && t < 5) early.push_back(ResidentBytes(pid));
    if (t >= 13) late.push_back(ResidentBytes(pid));
  }
  ASSERT_TRUE(session->TitleShowsRate())
      << "not running frames; title \"" << sClient->TitleOf(session->Window())
      << "\", status " << session->Program().Wait(0ms).value_or(-1) << " (-1: running); "
      << session->Program().Err();
  const int64_t before = Median(early), after = Median(late);
  std::printf("resident size: %lld KiB early, %lld KiB late\n",
              static_cast<long long>(before / 1024), static_cast<long long>(after / 1024));
  EXPECT_LT(after - before, kMemoryMargin) << "bytes of growth";
  sClient->SendClose(session->Window());
  ExpectCleanEnd(*session, *sClient, kEndsWithin);
}

// How the program loses its display, and when.
struct Loss {
  const char* name;
  bool serverDies;  // or only the program's connection is closed
  bool afterTheFirstTitles;
  std::vector<std::string> args = {};
};

void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

class LosingTheDisplay : public ::testing::TestWithParam<Loss> {};

TEST_P(LosingTheDisplay, EndsItWithinTwoSecondsWithOneLineAndAFailureStatus) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  auto client = std::make_unique<XClient>(server.Name());
  ASSERT_TRUE(client->Connected());
  Session session(server.Name(), *client, GetParam().args);
  ASSERT_TRUE(session.WaitForWindow(kWindowWithin)) << session.Program().Err();
  if (GetParam().afterTheFirstTitles) {
    ASSERT_TRUE(WaitFor([&] { return session.TitleShowsRate(); }, 10s));
  }
  if (GetParam().serverDies) {
    client.reset();  // the test's own connection would die with the server too
    server.Kill();
  } else {
    client->KillClientOf(session.Window());
  }
  const TimedEnd end = WaitForEnd(session.Program(), kEndsWithinAfterDisplayLoss);
  const std::optional<int> status = end.status;
  ASSERT_TRUE(status) << "still running after " << end.seconds << " s";
  EXPECT_GT(*status, 0);
  EXPECT_LT(*status, 128) << "ended by a signal";
  const std::string err = session.Program().Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("display"), std::string::npos) << err;
  // With --report, the run's total and shown lines all the same; nothing else on standard
  // output.
  const std::string out = session.Program().Out();
  if (std::ranges::count(GetParam().args, "--report") == 0) {
    EXPECT_EQ(out, "");
  } else {
    const Report report = ParseReport(out);
    EXPECT_TRUE(report.total) << out;
    EXPECT_TRUE(report.shown) << out;
    EXPECT_TRUE(report.others.empty()) << out;
  }
  ExpectNothingLeftBehind(session, client.get());
}

INSTANTIATE_TEST_SUITE_P(
    , LosingTheDisplay,
    ::testing::Values(
        Loss{"ServerKilledAtOnce", true, false}, Loss{"ServerKilledWhileRunning", true, true},
        Loss{"ConnectionClosedAtOnce", false, false},
        Loss{"ConnectionClosedWhileRunning", false, true},
        Loss{"ServerKilledWhenLarge", true, true, {"--size", "3840x2160"}},
        Loss{"ConnectionClosedWhenLarge", false, true, {"--size", "3840x2160"}},
        Loss{"ServerKilledUnderReport", true, true, {"--report"}},
        Loss{"ConnectionClosedUnderReport", false, true, {"--report"}},
        Loss{"ServerKilledAtOnceUnderReport", true, false, {"--report"}},
        Loss{"ServerKilledWithFourThreads", true, true, {"--threads", "4"}},
        Loss{"ConnectionClosedWithFourThreads", false, true, {"--report", "--threads", "4"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumvex::test
