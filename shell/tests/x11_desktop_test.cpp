// lumvex on X11 desktops that differ from a bare 24-bit server: under a reparenting window
// manager (openbox), on a screen of 10-bit colour, and with or without a D-Bus session
// bus, each on a private Xvfb of the test's own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

struct Desktop {
  const char* name;
  const char* screen;  // Xvfb's
  bool manager;        // openbox on it
};

void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

std::string NameOf(const ::testing::TestParamInfo<Desktop>& info) { return info.param.name; }

// A server of the test's own, with openbox managing its windows when the case asks.
class OnDesktop : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fServer.Name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(fClient.Connected());
    if (!GetParam().manager) return;
    fManager.emplace(std::vector<std::string>{"openbox"},
                     std::vector<std::string>{"DISPLAY=" + fServer.Name()});
    ASSERT_TRUE(WaitFor([&] { return fClient.HasWindowManager(); }, 10s)) << "no openbox";
  }

  // lumvex with a report, its window shown and its title showing the rate.
  void Start() {
    fSession.emplace(fServer.Name(), fClient, std::vector<std::string>{"--report"});
    ASSERT_TRUE(fSession->WaitForWindow(10s)) << fSession->Program().Err();
    ASSERT_TRUE(WaitFor([&] { return fSession->TitleShowsRate(); }, 10s))
        << fClient.TitleOf(fSession->Window());
  }

  XServer fServer{GetParam().screen};
  XClient fClient{fServer.Name()};
  std::optional<Child> fManager;
  std::optional<Session> fSession;
};

// Another program destroys the window (xdotool windowclose), on a bare server and inside
// the frame a reparenting manager has put around it.
class WindowDestroyedFromOutside : public OnDesktop {};

TEST_P(WindowDestroyedFromOutside, EndsTheRunWithStatusOneAndOneLineAfterTheTotalLine) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fClient.Destroy(fSession->Window());
  Child& program = fSession->Program();
  EXPECT_EQ(program.Wait(10s), 1) << "still running without its window";
  const std::string err = program.Err();
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with(": the window was destroyed by another program\n")) << err;
  const Report report = ParseReport(program.Out());
  EXPECT_TRUE(report.total) << program.Out();
  EXPECT_TRUE(report.others.empty()) << program.Out();
}

INSTANTIATE_TEST_SUITE_P(, WindowDestroyedFromOutside,
                         ::testing::Values(Desktop{"BareServer", "1280x800x24", false},
                                           Desktop{"UnderOpenbox", "1280x800x24", true}),
                         NameOf);

struct KeyCase {
  const char* name;
  const char* key;  // xdotool's name
  Desktop desktop;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// The keys that end the terminal display end the window too, as the desktop's close
// button does: typed into the focused window through the server (XTEST).
class KeyThatCloses : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyThatCloses, EndsTheRunAsTheCloseButtonDoes) {
  const Desktop& desktop = GetParam().desktop;
  XServer server(desktop.screen);
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  std::optional<Child> manager;
  if (desktop.manager) {
    manager.emplace(std::vector<std::string>{"openbox"},
                    std::vector<std::string>{"DISPLAY=" + server.Name()});
    ASSERT_TRUE(WaitFor([&] { return client.HasWindowManager(); }, 10s)) << "no openbox";
  }
  Session session(server.Name(), client, {"--report"});
  ASSERT_TRUE(session.WaitForWindow(10s)) << session.Program().Err();
  ASSERT_TRUE(WaitFor([&] { return session.TitleShowsRate(); }, 10s));
  Child key({"xdotool", "key", GetParam().key}, {"DISPLAY=" + server.Name()});
  EXPECT_EQ(key.Wait(10s), 0) << key.Err();
  Child& program = session.Program();
  EXPECT_EQ(program.Wait(10s), 0) << "still running after " << GetParam().key;
  EXPECT_EQ(program.Err(), "");
  EXPECT_TRUE(ParseReport(program.Out()).total) << program.Out();
}

INSTANTIATE_TEST_SUITE_P(
    , KeyThatCloses,
    ::testing::Values(KeyCase{"EscapeOnABareServer", "Escape", {"", "1280x800x24", false}},
                      KeyCase{"QOnABareServer", "q", {"", "1280x800x24", false}},
                      KeyCase{"EscapeUnderOpenbox", "Escape", {"", "1280x800x24", true}},
                      KeyCase{"ShiftQUnderOpenbox", "shift+q", {"", "1280x800x24", true}}),
    [](const auto& info) { return std::string(info.param.name); });

// A screen of 30 bits, 10 per colour, for which SDL has no pixel format of its own.
class TenBitScreen : public OnDesktop {};

TEST_P(TenBitScreen, ShowsTheFrameExactlyAndEndsCleanly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Frames frames;
  EXPECT_TRUE(fSession->WaitForFrameAt({100, 100, 201, 101}, frames, std::nullopt, kFrameSeenWithin))
      << "no frame of the fly-through at 201 x 101; standard error: " << fSession->Program().Err();
  Child& program = fSession->Program();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10s), 0);
  EXPECT_EQ(program.Err(), "");
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.total) << program.Out();
  EXPECT_EQ(report.total->display, "x11");
}

INSTANTIATE_TEST_SUITE_P(, TenBitScreen,
                         ::testing::Values(Desktop{"BareServer", "1280x800x30", false},
                                           Desktop{"UnderOpenbox", "1280x800x30", true}),
                         NameOf);

// Two of the cores this test may run on ("0,1"), or its one core: lumvex and the window
// manager share them, as on a small machine where the race between them shows.
std::string TwoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  std::string cores;
  for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    cores += (found++ == 0 ? "" : ",") + std::to_string(cpu);
  }
  return cores;
}

struct Opening {
  const char* name;
  std::vector<std::string> args;
  // Whether the program starts once openbox has announced itself, or with openbox.
  bool afterTheManager;
  // The content area it ends with, nothing for any.
  std::optional<Geometry> size;
};

void PrintTo(const Opening& opening, std::ostream* out) { *out << opening.name; }

class StartedWithTheManager : public ::testing::TestWithParam<Opening> {};

// lumvex started as openbox starts, as a login's autostart does, on two cores shared with
// openbox: the moment openbox announces itself (still starting then), or at the same
// moment as openbox (which then takes in a window that may be mapped already). The window
// must be mapped every time, and full screen every time that it asks for it.
TEST_P(StartedWithTheManager, ShowsTheWindowEveryTime) {
  const std::string cores = TwoCores();
  constexpr int kRuns = 10;
  int shown = 0;
  for (int run = 0; run < kRuns; ++run) {
    XServer server;
    ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
    XClient client(server.Name());
    ASSERT_TRUE(client.Connected());
    Child manager({"taskset", "-c", cores, "openbox"}, {"DISPLAY=" + server.Name()});
    // No pause between looks: the program starts as soon as the manager is there.
    const Clock::time_point deadline = Clock::now() + 10s;
    while (GetParam().afterTheManager && !client.HasWindowManager() && Clock::now() < deadline) {
    }
    ASSERT_TRUE(!GetParam().afterTheManager || client.HasWindowManager()) << "no openbox";
    std::vector<std::string> argv{"taskset", "-c", cores, LUMVEX, "--duration", "20"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Child program(argv, {"DISPLAY=" + server.Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    const bool viewable = WaitFor([&] { return client.WindowOf(program.Pid()) != 0; }, 5s);
    EXPECT_TRUE(viewable) << "run " << run + 1 << ": the window is not mapped; standard error: "
                          << program.Err();
    shown += viewable;
    if (viewable && GetParam().size) {
      const unsigned long window = client.WindowOf(program.Pid());
      EXPECT_TRUE(WaitFor([&] { return client.GeometryOf(window) == *GetParam().size; }, 5s))
          << "run " << run + 1 << ": the window stayed " << client.GeometryOf(window).width
          << " x " << client.GeometryOf(window).height;
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(10s), 0);
    EXPECT_EQ(program.Err(), "") << "run " << run + 1;
  }
  EXPECT_EQ(shown, kRuns);
}

const Geometry kWholeScreen{0, 0, 1280, 800};

INSTANTIATE_TEST_SUITE_P(
    , StartedWithTheManager,
    ::testing::Values(Opening{"AtTheDefaultSize", {}, true, std::nullopt},
                      Opening{"FullScreen", {"--fullscreen"}, true, kWholeScreen},
                      Opening{"FullScreenAtTheSameMoment", {"--fullscreen"}, false, kWholeScreen}),
    [](const auto& info) { return std::string(info.param.name); });

// The window stays unmapped while the manager in charge does not map it: standard error
// says so in one line, and the window appears as soon as a manager that maps it takes
// over.
TEST(UnderAManagerThatMapsNothing, OneLineSaysSoAndTheWindowAppearsWithTheNextManager) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  ManagerThatMapsNothing stuck(server.Name());
  ASSERT_TRUE(stuck.Connected());
  Child program({LUMVEX, "--duration", "30"},
                {"DISPLAY=" + server.Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  EXPECT_TRUE(WaitFor([&] { return program.Err().find('\n') != std::string::npos; }, 10s))
      << "nothing said about the unshown window";
  EXPECT_EQ(client.WindowOf(program.Pid()), 0u);
  EXPECT_GE(stuck.MapRequests(), 1);
  stuck.Close();
  Child manager({"openbox"}, {"DISPLAY=" + server.Name()});
  EXPECT_TRUE(WaitFor([&] { return client.WindowOf(program.Pid()) != 0; }, 10s))
      << "the window did not appear under openbox";
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10s), 0);
  const std::string err = program.Err();
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with(": the window has not been shown within 3 s: no window manager "
                            "has mapped it\n"))
      << err;
}

// A display number that no server or proxy on this machine uses.
std::optional<int> FreeDisplayNumber() {
  for (int n = 200 + getpid() % 500; n < 1000; ++n) {
    const std::string number = std::to_string(n);
    if (access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0 &&
        access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0) {
      return n;
    }
  }
  return std::nullopt;
}

// The display thread is woken for each frame the window is handed. Each wake-up that goes
// through the X server (a client message sent to a window of the program's own) is a
// round trip, and link traffic over a forwarded connection. Counted by an X protocol proxy
// between lumvex and the server, in mailbox mode, where the most frames go unshown.
TEST(ThroughAnXProtocolProxy, TheWindowIsWokenWithoutTheServerForEachFrame) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  const std::optional<int> proxy = FreeDisplayNumber();
  ASSERT_TRUE(proxy) << "no free display number for the proxy";
  const std::string log = (TestFolder() / "xtrace.log").string();
  Child traced({"xtrace", "-d", server.Name(), "-D", ":" + std::to_string(*proxy), "-n", "-o", log,
                "--", LUMVEX, "--report", "--duration", "3", "--present-mode", "mailbox"},
               {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  const std::optional<int> status = traced.Wait(30s);
  // The proxy leaves its socket behind.
  unlink(("/tmp/.X11-unix/X" + std::to_string(*proxy)).c_str());
  std::ifstream in(log);
  int sendEvents = 0;
  for (std::string line; std::getline(in, line);) {
    sendEvents += line.find("SendEvent") != std::string::npos;
  }
  unlink(log.c_str());
  ASSERT_EQ(status, 0) << "xtrace: " << traced.Err();
  const Report report = ParseReport(traced.Out());
  ASSERT_TRUE(report.shown) << traced.Out();
  EXPECT_GT(report.shown->counts.frames, 0) << traced.Out();
  EXPECT_LE(sendEvents, report.shown->counts.frames)
      << "SendEvent requests for " << report.shown->counts.frames << " pictures";
}

struct ScreenCase {
  const char* name;
  std::vector<std::string> args;
  int width, height;  // the report's size
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

class OnTheSecondScreen : public ::testing::TestWithParam<ScreenCase> {};

// DISPLAY names screen 1 of a server with two screens of different sizes: the window opens
// there, and full screen takes that screen's size.
TEST_P(OnTheSecondScreen, TheWindowOpensOnTheScreenDisplayNames) {
  XServer server("1280x800x24", "800x600x24");
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient first(server.Name() + ".0"), second(server.Name() + ".1");
  ASSERT_TRUE(first.Connected());
  ASSERT_TRUE(second.Connected());
  std::vector<std::string> argv{LUMVEX, "--report", "--duration", "2"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  Child program(argv, {"DISPLAY=" + server.Name() + ".1", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER",
                       "SDL_VIDEO_X11_XRANDR"});
  EXPECT_TRUE(WaitFor([&] { return second.WindowOf(program.Pid()) != 0; }, 10s))
      << "not on screen 1; standard error: " << program.Err();
  EXPECT_EQ(first.WindowOf(program.Pid()), 0u) << "on screen 0";
  // The size it ends with, once the screen's size has come back as the window's.
  EXPECT_EQ(program.Wait(20s), 0);
  EXPECT_EQ(program.Err(), "");
  const Report report = ParseReport(program.Out());
  ASSERT_TRUE(report.total) << program.Out();
  EXPECT_EQ(report.total->width, GetParam().width);
  EXPECT_EQ(report.total->height, GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(, OnTheSecondScreen,
                         ::testing::Values(ScreenCase{"AtTheDefaultSize", {}, 201, 101},
                                           ScreenCase{"FullScreen", {"--fullscreen"}, 800, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

// The processes whose environment holds `entry` ("NAME=value").
std::vector<pid_t> ProcessesWith(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string env{std::istreambuf_iterator<char>(in), {}};
    const std::string nul(1, '\0');
    if ((nul + env).find(nul + entry + nul) != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

std::string CommandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string command{std::istreambuf_iterator<char>(in), {}};
  std::ranges::replace(command, '\0', ' ');
  return command;
}

// The ids of the processes connected to the bus at `address`, as the bus itself knows them.
std::vector<pid_t> BusClients(const std::string& address) {
  const auto ask = [&](const std::string& method, const std::string& argument) {
    std::vector<std::string> argv{"dbus-send",
                                  "--bus=" + address,
                                  "--print-reply",
                                  "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus." + method};
    if (!argument.empty()) argv.push_back(argument);
    Child send(argv, {});
    send.Wait(30s);
    return send.Out();
  };
  std::vector<pid_t> pids;
  for (const std::string& line : Lines(ask("ListNames", ""))) {
    const size_t open = line.find("\":"), close = line.rfind('"');
    if (open == std::string::npos || close <= open) continue;
    const std::string reply =
        ask("GetConnectionUnixProcessID", "string:" + line.substr(open + 1, close - open - 1));
    unsigned pid = 0;
    const size_t number = reply.find("uint32 ");
    if (number != std::string::npos &&
        std::sscanf(reply.c_str() + number, "uint32 %u", &pid) == 1) {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  return pids;
}

// A session bus of the test's own, listening in a private runtime folder (as a login's bus
// does in $XDG_RUNTIME_DIR), stopped by its process id.
class PrivateBus {
 public:
  PrivateBus() {
    char folder[] = "/tmp/lumvex-x11-desktop-test-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    fFolder = folder;
    fDaemon.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address",
                                 "--address=unix:path=" + fFolder + "/bus"},
        std::vector<std::string>{});
    WaitFor([&] { return fDaemon->Out().find('\n') != std::string::npos; }, 10s);
    fAddress = fDaemon->Out().substr(0, fDaemon->Out().find('\n'));
  }
  ~PrivateBus() {
    if (fDaemon) {
      fDaemon->Signal(SIGTERM);
      fDaemon->Wait(10s);
    }
    if (fFolder.empty()) return;
    unlink((fFolder + "/bus").c_str());
    rmdir(fFolder.c_str());
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Folder() const { return fFolder; }
  // Empty when the daemon did not start.
  const std::string& Address() const { return fAddress; }

 private:
  std::string fFolder;
  std::optional<Child> fDaemon;
  std::string fAddress;
};

// How the program can know of a session bus. ForeignRuntimeFolder: the runtime folder's
// bus belongs to another user, as in a runtime folder kept through su.
enum class BusAt { Nowhere, Address, RuntimeFolder, ForeignRuntimeFolder };

// The user that owns nothing, for a socket of another user's.
constexpr uid_t kNobody = 65534;

struct Bus {
  const char* name;
  BusAt at;
};

void PrintTo(const Bus& bus, std::ostream* out) { *out << bus.name; }

class SessionBus : public ::testing::TestWithParam<Bus> {};

// Where no session bus of the user's runs (no address in the environment, no runtime
// folder with one of the user's in it), none may be started for the run: such a bus
// outlives the program, and keeps its X connection (a forwarded one, over ssh) open. A bus
// that runs is used.
TEST_P(SessionBus, IsUsedWhereOneRunsAndNoProcessOutlivesTheRun) {
  const bool foreign = GetParam().at == BusAt::ForeignRuntimeFolder;
  if (foreign && geteuid() != 0) {
    GTEST_SKIP() << "a socket of another user's needs root to make (chown)";
  }
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  std::optional<PrivateBus> bus;
  if (GetParam().at != BusAt::Nowhere) {
    bus.emplace();
    ASSERT_FALSE(bus->Address().empty()) << "dbus-daemon did not start";
  }
  if (foreign) {
    ASSERT_EQ(chown((bus->Folder() + "/bus").c_str(), kNobody, kNobody), 0);
  }
  // Every process started for the run inherits this; none may be left with it.
  const std::string mark =
      "LUMVEX_X11_DESKTOP_TEST_RUN=" + std::to_string(getpid()) + "-" + GetParam().name;
  const bool byAddress = GetParam().at == BusAt::Address;
  const bool inFolder = GetParam().at == BusAt::RuntimeFolder || foreign;
  Child program(
      {LUMVEX, "--duration", "3"},
      {"DISPLAY=" + server.Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", mark,
       byAddress ? "DBUS_SESSION_BUS_ADDRESS=" + bus->Address() : "DBUS_SESSION_BUS_ADDRESS",
       inFolder ? "XDG_RUNTIME_DIR=" + bus->Folder() : "XDG_RUNTIME_DIR"});
  if (bus && !foreign) {
    EXPECT_TRUE(WaitFor(
        [&] { return std::ranges::count(BusClients(bus->Address()), program.Pid()) == 1; }, 10s))
        << "lumvex did not connect to the session bus";
  }
  EXPECT_EQ(program.Wait(30s), 0) << program.Err();
  if (foreign) {
    EXPECT_EQ(std::ranges::count(BusClients(bus->Address()), program.Pid()), 0);
  }
  EXPECT_EQ(program.Err(), "");
  std::vector<std::string> left;
  for (const pid_t pid : ProcessesWith(mark)) {
    left.push_back(CommandOf(pid));
    kill(pid, SIGKILL);
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(
    , SessionBus,
    ::testing::Values(Bus{"NoneRuns", BusAt::Nowhere}, Bus{"OneRunsAtItsAddress", BusAt::Address},
                      Bus{"OneListensInTheRuntimeFolder", BusAt::RuntimeFolder},
                      Bus{"AnotherUsersListensInTheRuntimeFolder", BusAt::ForeignRuntimeFolder}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumvex::test
