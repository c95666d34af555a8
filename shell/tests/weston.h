// A weston compositor of a test's own, for lumvex as a native Wayland client.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xserver.h"

namespace lumvex::test {

// Standard error's lines without the one that says the window has no decorations, which
// a compositor without decorations of its own brings where no libdecor plugin is
// installed (the 32-bit build's tests run so).
std::vector<std::string> SaidBesidesDecorations(const Child& program);

// A weston started by the test and stopped by its pid, with its socket under a private
// name in a private runtime folder.
class Weston {
 public:
  static constexpr char kMissing[] =
      "weston is not installed: the Debian package weston (./scripts/deps installs it)";
  static bool Installed();

  // `backend` is "headless" or "x11" (then inside the X server `display`); `shell` a weston
  // shell module's name without ".so"; `options` more of weston's options.
  Weston(const std::string& backend, const std::string& shell, const std::string& size,
         const std::string& display = "", const std::vector<std::string>& options = {});
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  // Until the compositor takes clients; false when it does not within `timeout`.
  bool WaitUntilReady(Clock::duration timeout);
  // The name of its socket in its runtime folder (WAYLAND_DISPLAY's value).
  const std::string& Socket() const { return fSocket; }
  // The environment of a native client: no X server to fall back on.
  std::vector<std::string> ClientEnv() const;
  // Ends the compositor at once, as a crash would.
  void Kill();
  // Stops the compositor as if it hung: it reads and answers nothing until Thaw().
  void Freeze() { fProcess->Signal(SIGSTOP); }
  void Thaw() { fProcess->Signal(SIGCONT); }
  std::string Log() const { return fProcess != nullptr ? fProcess->Err() : ""; }

  // The whole output as weston-screenshooter takes it (weston started with --debug), or
  // nothing when it takes none.
  std::optional<Picture> Screenshot() const;

 private:
  std::string fRuntime;
  std::string fSocket = "lumvex-test-" + std::to_string(getpid());
  std::unique_ptr<Child> fProcess;
};

}  // namespace lumvex::test
