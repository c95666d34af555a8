// lumvex starting on a display server that takes the connection and never answers its
// set-up: an Xvfb or a weston stopped before the start, or a socket that nobody serves.
// The program must still end when a signal or --duration tells it to, and, as on a display
// that is not there at all, still leave its --log and --results files whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/framelogformat.h"
#include "session.h"
#include "subprocess.h"
#include "weston.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// From the signal, or from the start for --duration 1, to the program's end.
constexpr auto kEndsWithin = 5s;
// Generous: a loaded machine, or a sanitizer, starts the program slowly.
constexpr auto kConnectsWithin = 20s;

// A display server that answers nothing for as long as it lives.
class Silent {
 public:
  virtual ~Silent() = default;
  // Why there is none, or empty when it is ready.
  virtual std::string Missing() const = 0;
  // The environment of a client of it, and how the program names it.
  virtual std::vector<std::string> ClientEnv() const = 0;
  virtual std::string Named() const = 0;
};

// An Xvfb of the test's own, stopped (SIGSTOP) once it is up.
class StoppedX final : public Silent {
 public:
  StoppedX() { fServer.Freeze(); }
  std::string Missing() const override {
    return fServer.Name().empty() ? "Xvfb did not start" : "";
  }
  // Without a session bus, SDL's start would have libdbus run dbus-launch, another client
  // of the stopped server, which would outlive the program until the server ends.
  std::vector<std::string> ClientEnv() const override {
    return {"DISPLAY=" + fServer.Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "KIT_DISPLAY",
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
  std::string Named() const override { return "the X server at " + fServer.Name(); }

 private:
  XServer fServer;  // thawed and stopped by its pid at the end
};

// A private XDG_RUNTIME_DIR holding the Wayland socket `fSocket`.
class RuntimeFolder : public Silent {
 public:
  RuntimeFolder() {
    char folder[] = "/tmp/lumvex-startup-XXXXXX";
    if (mkdtemp(folder) != nullptr) fRuntime = folder;
  }
  ~RuntimeFolder() override {
    if (!fRuntime.empty()) std::filesystem::remove_all(fRuntime);
  }
  std::vector<std::string> ClientEnv() const override {
    return {"XDG_RUNTIME_DIR=" + fRuntime, "WAYLAND_DISPLAY=" + fSocket, "DISPLAY",
            "SDL_VIDEODRIVER", "KIT_DISPLAY"};
  }
  std::string Named() const override { return "the Wayland compositor at " + fSocket; }

 protected:
  std::string fRuntime;
  const std::string fSocket = "lumvex-startup-" + std::to_string(getpid());
};

// A headless weston of the test's own (kiosk-shell starts no client of its own), stopped
// once its socket is there.
class StoppedWeston final : public Silent {
 public:
  StoppedWeston() {
    fUp = fWeston.WaitUntilReady(10s);
    if (fUp) fWeston.Freeze();
  }
  std::string Missing() const override {
    if (!Weston::Installed()) return Weston::kMissing;
    return fUp ? "" : "weston did not start: " + fWeston.Log();
  }
  std::vector<std::string> ClientEnv() const override { return fWeston.ClientEnv(); }
  std::string Named() const override { return "the Wayland compositor at " + fWeston.Socket(); }

 private:
  Weston fWeston{"headless", "kiosk-shell", "1024x640"};  // killed by its pid at the end
  bool fUp = false;
};

// A Unix socket that listens and is never served: the kernel takes connections into its
// backlog, and nothing ever reads or writes them.
class MuteSocket final : public RuntimeFolder {
 public:
  MuteSocket() {
    const std::string path = fRuntime + "/" + fSocket;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fRuntime.empty() || path.size() >= sizeof address.sun_path) return;
    path.copy(address.sun_path, path.size());
    fFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fFd >= 0 && (bind(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                     listen(fFd, 8) != 0)) {
      close(fFd);
      fFd = -1;
    }
  }
  ~MuteSocket() override {
    if (fFd >= 0) close(fFd);
  }
  std::string Missing() const override { return fFd >= 0 ? "" : "cannot make a Unix socket"; }

 private:
  int fFd = -1;
};

// An X display that no server serves: a display number without a socket, as a DISPLAY left
// over from a session that has ended. The program fails at once, no waiting involved.
class AbsentX final : public Silent {
 public:
  AbsentX() {
    for (int n = 900 + getpid() % 90; n < 1000 && fName.empty(); ++n) {
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        fName = ":" + std::to_string(n);
      }
    }
  }
  std::string Missing() const override { return fName.empty() ? "no display number free" : ""; }
  std::vector<std::string> ClientEnv() const override {
    return {"DISPLAY=" + fName, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "KIT_DISPLAY",
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
  std::string Named() const override { return "the X server at " + fName; }

 private:
  std::string fName;
};

// No display named at all, as on a machine without a desktop.
class NoneNamed final : public Silent {
 public:
  std::string Missing() const override { return ""; }
  std::vector<std::string> ClientEnv() const override {
    return {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "KIT_DISPLAY",
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
  std::string Named() const override { return ""; }
};

enum class Server { StoppedX, StoppedWeston, MuteSocket, AbsentX, NoneNamed };

std::unique_ptr<Silent> Make(Server server) {
  switch (server) {
    case Server::StoppedX:
      return std::make_unique<StoppedX>();
    case Server::StoppedWeston:
      return std::make_unique<StoppedWeston>();
    case Server::MuteSocket:
      return std::make_unique<MuteSocket>();
    case Server::AbsentX:
      return std::make_unique<AbsentX>();
    case Server::NoneNamed:
      return std::make_unique<NoneNamed>();
  }
  return nullptr;
}

// Whether `signal` is in the mask `field` ("SigCgt", "SigBlk") of process `pid`'s main thread.
bool InMask(pid_t pid, const std::string& field, int signal) {
  const std::string status = ReadWhole("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return false;
  const unsigned long long mask =
      std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
  return (mask >> (signal - 1) & 1) != 0;
}

// Whether process `pid` takes `signal` as a quit request: it holds the signal on its main
// thread, from which a watcher reads it, or has a handler for it.
bool Takes(pid_t pid, int signal) {
  return InMask(pid, "SigBlk", signal) || InMask(pid, "SigCgt", signal);
}

// Whether process `pid` has a socket open: it has begun to connect to its display server.
bool HasSocket(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error);
       !error && fd != fs::directory_iterator(); fd.increment(error)) {
    if (fs::read_symlink(fd->path(), error).string().starts_with("socket:")) return true;
  }
  return false;
}

struct Case {
  const char* name;
  Server server;
  int signal;  // 0: --duration 1 ends it instead
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Unanswered : public ::testing::TestWithParam<Case> {};

TEST_P(Unanswered, EndsWhenToldWithOneLine) {
  const Case& c = GetParam();
  const std::unique_ptr<Silent> server = Make(c.server);
  const std::string missing = server->Missing();
  if (missing == Weston::kMissing) GTEST_SKIP() << missing;
  ASSERT_EQ(missing, "");

  std::vector<std::string> argv{LUMVEX};
  if (c.signal == 0) argv.insert(argv.end(), {"--duration", "1"});
  const auto start = Clock::now();
  Child program(argv, server->ClientEnv());
  auto told = start + 1s;
  if (c.signal != 0) {
    ASSERT_TRUE(
        WaitFor([&] { return Takes(program.Pid(), c.signal) && HasSocket(program.Pid()); },
                kConnectsWithin))
        << "the program did not connect; standard error: " << program.Err();
    told = Clock::now();
    program.Signal(c.signal);
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(told + kEndsWithin - Clock::now());
  const std::optional<int> status = program.Wait(left);
  ASSERT_TRUE(status) << "still running " << Seconds(kEndsWithin) << " s after being told to end";
  if (c.signal == 0) {
    EXPECT_GE(Clock::now() - start, 1s) << "ended before --duration ran out";
  }
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(Lines(program.Err()),
            std::vector<std::string>{std::filesystem::path(LUMVEX).filename().string() + ": " +
                                     server->Named() + " did not answer"});
}

INSTANTIATE_TEST_SUITE_P(
    Start, Unanswered,
    ::testing::Values(Case{"StoppedXSigterm", Server::StoppedX, SIGTERM},
                      Case{"StoppedXDuration", Server::StoppedX, 0},
                      Case{"StoppedWestonSigterm", Server::StoppedWeston, SIGTERM},
                      Case{"StoppedWestonDuration", Server::StoppedWeston, 0},
                      Case{"MuteSocketSigint", Server::MuteSocket, SIGINT},
                      Case{"MuteSocketDuration", Server::MuteSocket, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

struct NoDisplayCase {
  const char* name;
  Server server;
  const char* display;  // the "display" the results name; null for none
};

void PrintTo(const NoDisplayCase& c, std::ostream* out) { *out << c.name; }

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

// A run whose display never opens still leaves its files whole: the log its header alone,
// the results of no frames with the display that was tried and the line said on standard
// error, which stays the only one; the status stays 1.
TEST_P(NoDisplay, LeavesTheRunFilesWhole) {
  namespace fs = std::filesystem;
  const NoDisplayCase& c = GetParam();
  const std::unique_ptr<Silent> server = Make(c.server);
  const std::string missing = server->Missing();
  if (missing == Weston::kMissing) GTEST_SKIP() << missing;
  ASSERT_EQ(missing, "");
  const TempFolder files("nodisplay");
  const fs::path& folder = files.Path();
  const fs::path log = folder / "run.csv", results = folder / "run.json";

  Child program({LUMVEX, "--duration", "1", "--log", log.string(), "--results", results.string()},
                server->ClientEnv());
  const std::optional<int> status = program.Wait(kConnectsWithin);
  ASSERT_TRUE(status) << "still running " << Seconds(kConnectsWithin) << " s after its start";
  EXPECT_EQ(*status, 1);
  const std::vector<std::string> lines = Lines(program.Err());
  ASSERT_EQ(lines.size(), 1u) << program.Err();
  const std::string prefix = fs::path(LUMVEX).filename().string() + ": ";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];

  EXPECT_EQ(ReadWhole(log), framelog::kHeader);
  const nlohmann::json j = nlohmann::json::parse(ReadWhole(results), nullptr, false);
  ASSERT_TRUE(j.is_object()) << ReadWhole(results);
  EXPECT_EQ(j["frames"], 0);
  EXPECT_EQ(j["shown"]["pictures"], 0);
  EXPECT_TRUE(j["frame_time_ms"]["median"].is_null());
  EXPECT_EQ(j["display"], c.display != nullptr ? nlohmann::json(c.display) : nlohmann::json());
  EXPECT_EQ(j["error"], lines[0].substr(prefix.size()));
  // Nothing but the two files: no file left under a temporary name.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2u);
}

INSTANTIATE_TEST_SUITE_P(Start, NoDisplay,
                         ::testing::Values(NoDisplayCase{"NoneNamed", Server::NoneNamed, nullptr},
                                           NoDisplayCase{"AbsentX", Server::AbsentX, "x11"},
                                           NoDisplayCase{"StoppedX", Server::StoppedX, "x11"},
                                           NoDisplayCase{"StoppedWeston", Server::StoppedWeston,
                                                         "wayland"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A display server that answers: a bare Xvfb, or a headless weston (kiosk-shell starts no
// client of its own) for a native Wayland client.
class Answering {
 public:
  explicit Answering(bool wayland) {
    if (!wayland) {
      fX.emplace();
      return;
    }
    if (!Weston::Installed()) return;
    fWeston = std::make_unique<Weston>("headless", "kiosk-shell", "1024x640");
    fUp = fWeston->WaitUntilReady(10s);
  }
  std::string Missing() const {
    if (fX) return fX->Name().empty() ? "Xvfb did not start" : "";
    if (fWeston == nullptr) return Weston::kMissing;
    return fUp ? "" : "weston did not start: " + fWeston->Log();
  }
  std::vector<std::string> ClientEnv() const {
    if (fWeston != nullptr) return fWeston->ClientEnv();
    return {"DISPLAY=" + fX->Name(), "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "KIT_DISPLAY",
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }

 private:
  std::optional<XServer> fX;
  std::unique_ptr<Weston> fWeston;
  bool fUp = false;
};

class AnsweredStart : public ::testing::TestWithParam<bool> {};

// SIGTERM at moments all through the start, from 10 to 150 ms after the program was
// started, on a server that answers: the run ends as one told to end after its start does,
// with status 0 and the report, and the server is never said not to have answered. Until
// the program's first instruction of its own (its libraries load), a signal has its default
// action, as for any program: a moment that comes sooner waits for it, and is counted.
TEST_P(AnsweredStart, EndsASignalledStartInOrder) {
  const Answering server(GetParam());
  const std::string missing = server.Missing();
  if (missing == Weston::kMissing) GTEST_SKIP() << missing;
  ASSERT_EQ(missing, "");
  int waited = 0;
  for (auto delay = 10ms; delay <= 150ms; delay += 10ms) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delay.count()) + " ms into the start");
    const auto start = Clock::now();
    Child program({LUMVEX, "--report"}, server.ClientEnv());
    std::this_thread::sleep_until(start + delay);
    const pid_t pid = program.Pid();
    const auto ready = [&] { return Takes(pid, SIGTERM); };
    if (!ready()) {
      ++waited;
      const auto limit = Clock::now() + kConnectsWithin;
      while (!ready() && Clock::now() < limit) std::this_thread::sleep_for(200us);
    }
    program.Signal(SIGTERM);
    const std::optional<int> status = program.Wait(kEndsWithin);
    ASSERT_TRUE(status) << "still running " << Seconds(kEndsWithin) << " s after SIGTERM";
    EXPECT_EQ(*status, 0) << program.Err();
    // Standard error may hold a notice of the start (the 32-bit build has no libdecor
    // plugin to draw a title bar with), never this.
    EXPECT_EQ(program.Err().find("did not answer"), std::string::npos) << program.Err();
    const Report report = ParseReport(program.Out());
    EXPECT_TRUE(report.total) << program.Out();
    EXPECT_TRUE(report.others.empty()) << program.Out();
  }
  std::printf("%d of 15 signals waited for the program's own start\n", waited);
}

INSTANTIATE_TEST_SUITE_P(Start, AnsweredStart, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Weston" : "Xvfb");
});

}  // namespace
}  // namespace lumvex::test
