// Test helpers for the window program: a private X server, a program running in the
// background, and a few looks at a window through Xlib.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testfolder.h"

struct _XDisplay;

namespace lumvex::test {

// A folder in the test's folder, named from `name`, and removed with all it holds (also
// where the test took its write permission away).
class TempFolder {
 public:
  explicit TempFolder(const std::string& name);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return fPath; }

 private:
  std::filesystem::path fPath;
};

// The current environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> Environment(const std::vector<std::string>& changes);
// The pointers that exec() and posix_spawn() take for `strings`, ending in a null one; valid
// while `strings` is unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings);

using Clock = std::chrono::steady_clock;

// A program started in the background with its standard output and error going to files.
// The destructor kills it if it still runs.
class Child {
 public:
  // `env` holds the variables to set ("NAME=value") or remove ("NAME").
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return fPid; }
  void Signal(int signal) const;
  // The exit status (128 + signal number for a signal's death) once the program has
  // ended, or nothing if it still runs when `timeout` has passed.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t fPid = -1;
  std::optional<int> fStatus;
  std::string fOutPath, fErrPath;
};

// An Xvfb server on a display number of its own choosing (-displayfd), stopped by its
// process id.
class XServer {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH. Windows are captured only where they lie on the
  // screen, so tests of large windows need a large screen.
  // A second screen (`second`, the same form) is screen 1 of the display.
  explicit XServer(const std::string& screen = "1280x800x24", const std::string& second = "");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty if the server did not start.
  const std::string& Name() const { return fName; }
  // Ends the server at once, as a crash would.
  void Kill();
  // Stops the server (SIGSTOP) as if it hung: it reads and answers nothing until Thaw().
  void Freeze();
  void Thaw();

 private:
  pid_t fPid = -1;
  std::string fName;
};

struct Geometry {
  int x, y, width, height;
  bool operator==(const Geometry&) const = default;
};

// Pixels as 0x00RRGGBB words, rows from the top.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// One connection to an X server.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool Connected() const { return fDisplay != nullptr; }
  // The mapped top-level window of process `pid` (inside its frame, under a window
  // manager), or 0.
  unsigned long WindowOf(pid_t pid);
  // The first mapped top-level window, or 0: on a server of the test's own with one client
  // that names no process (a nested compositor's output), that client's window.
  unsigned long FirstWindow();
  // Whether a window manager has announced itself on the root window.
  bool HasWindowManager();
  // The content area's position on the screen and its size.
  Geometry GeometryOf(unsigned long window);
  std::string TitleOf(unsigned long window);
  Picture Capture(unsigned long window);
  // What a window manager sends when the user closes the window: a WM_PROTOCOLS client
  // message holding WM_DELETE_WINDOW.
  void SendClose(unsigned long window);
  // What a window manager does when the user drags the window's edge.
  void Resize(unsigned long window, int width, int height);
  // Has the server close the connection of the program that made the window (xkill).
  void KillClientOf(unsigned long window);
  // Destroys the window under its program's feet (xdotool windowclose).
  void Destroy(unsigned long window);
  // Lays a window of the test's own over the given part of the screen, and takes it away
  // again, leaving the part for its windows to draw anew.
  void Cover(const Geometry& part);
  // Unmaps the window and maps it again, as a desktop hiding and showing it does.
  void Remap(unsigned long window);
  // Whether the window and every window it lies in are mapped.
  bool Viewable(unsigned long window);

 private:
  unsigned long WindowOf(pid_t pid, unsigned long parent, int depth);

  ::_XDisplay* fDisplay;
};

// A connection of the test's own that takes the window manager's part (it redirects the
// maps of top-level windows to itself) and maps nothing, as a manager that hangs or is
// being replaced. Close() ends its part.
class ManagerThatMapsNothing {
 public:
  explicit ManagerThatMapsNothing(const std::string& display);
  ~ManagerThatMapsNothing();
  ManagerThatMapsNothing(const ManagerThatMapsNothing&) = delete;
  ManagerThatMapsNothing& operator=(const ManagerThatMapsNothing&) = delete;

  bool Connected() const { return fDisplay != nullptr; }
  // How many maps it has been asked for so far.
  int MapRequests();
  void Close();

 private:
  ::_XDisplay* fDisplay;
  int fRequests = 0;
};

}  // namespace lumvex::test
