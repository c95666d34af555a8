// A sway of a test's own, for lumvex as a native Wayland client. Header only: it names the
// program under test (LUMVEX) and sway (LUMVEX_SWAY) as the including test defines them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "xserver.h"

namespace lumvex::test {

// sway 1.7 on its headless backend, as a user of its own: it refuses to run as root, so
// under root it and its clients run as nobody, in a runtime folder that user owns. It
// answers frame callbacks at 60 Hz and never says that it presented a picture.
class Sway {
 public:
  static constexpr uid_t kNobody = 65534;
  // How long sway may take to start taking clients.
  static constexpr std::chrono::seconds kStartsWithin{10};

  Sway() {
    char folder[] = "/tmp/lumvex-sway-XXXXXX";
    if (LUMVEX_SWAY[0] == '\0' || mkdtemp(folder) == nullptr) return;
    fRuntime = folder;
    if (getuid() == 0) {
      fAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      if (chown(folder, kNobody, kNobody) != 0) return;
    }
    fLumvex.emplace(LUMVEX);
    const std::string config = fRuntime + "/config";
    std::FILE* out = std::fopen(config.c_str(), "w");
    if (out == nullptr) return;
    std::fputs("xwayland disable\n", out);
    std::fclose(out);
    std::vector<std::string> argv = fAs;
    argv.insert(argv.end(), {LUMVEX_SWAY, "-c", config});
    fProcess.emplace(argv,
                     std::vector<std::string>{"XDG_RUNTIME_DIR=" + fRuntime, "HOME=" + fRuntime,
                                              "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                                              "WLR_RENDERER=pixman", "WAYLAND_DISPLAY", "DISPLAY"});
  }
  ~Sway() {
    if (fProcess) {
      fProcess->Signal(SIGTERM);
      if (!fProcess->Wait(std::chrono::seconds(5))) fProcess.reset();
    }
    if (!fRuntime.empty()) std::filesystem::remove_all(fRuntime);
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // Why the test cannot run, in one line, or "".
  std::string Missing() {
    if (LUMVEX_SWAY[0] == '\0') return "sway is not installed: the Debian package sway";
    if (!fLumvex || fLumvex->Command().empty()) {
      return "the user nobody cannot run " + std::string(LUMVEX) + " nor a copy of it";
    }
    return "";
  }

  // The socket's name once sway takes clients, or "".
  std::string Socket() {
    std::string socket;
    if (!fProcess) return socket;
    WaitFor(
        [&] {
          for (const auto& entry : std::filesystem::directory_iterator(fRuntime)) {
            const std::string name = entry.path().filename();
            if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket = name;
          }
          return !socket.empty();
        },
        kStartsWithin);
    return socket;
  }

  // lumvex with `args`, as sway's user, a native client of it.
  std::unique_ptr<Child> Start(const std::string& socket, const std::vector<std::string>& args) {
    std::vector<std::string> argv = fLumvex->Command();
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(
        argv, std::vector<std::string>{"XDG_RUNTIME_DIR=" + fRuntime, "WAYLAND_DISPLAY=" + socket,
                                       "HOME=" + fRuntime, "DISPLAY", "SDL_VIDEODRIVER",
                                       "KIT_DISPLAY", "WAYLAND_DEBUG"});
  }

  std::string Log() const { return fProcess ? fProcess->Err() : ""; }
  // A folder of sway's user's own, removed with sway, for the files its clients write.
  const std::string& Folder() const { return fRuntime; }

  // Runs sway's command `command` on lumvex's window (swaymsg), as sway's user: whether
  // sway did it (false while it has no such window).
  bool Tell(const std::string& command) {
    std::string ipc;
    for (const auto& entry : std::filesystem::directory_iterator(fRuntime)) {
      if (entry.path().filename().string().starts_with("sway-ipc.")) ipc = entry.path();
    }
    if (ipc.empty()) return false;
    std::vector<std::string> argv = fAs;
    argv.insert(argv.end(), {"swaymsg", "-s", ipc, "[app_id=\"lumvex\"] " + command});
    Child swaymsg(argv, {"XDG_RUNTIME_DIR=" + fRuntime, "HOME=" + fRuntime});
    return swaymsg.Wait(std::chrono::seconds(5)) == 0;
  }

 private:
  std::string fRuntime;
  std::vector<std::string> fAs;
  // lumvex as sway's user.
  std::optional<AsNobody> fLumvex;
  std::optional<Child> fProcess;
};

}  // namespace lumvex::test
