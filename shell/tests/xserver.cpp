/*
 * Starts programs and X servers for tests, and watches and steers windows from outside through
 * Xlib. Child and XServer both launch through Spawn and keep the process id until they have reaped
 * it, since after that the number may belong to another process. XServer learns its display name
 * from the server itself, and that name is what XClient and ManagerThatMapsNothing open, each with
 * a connection of its own. XClient finds a window by process id and hands out its number, which
 * the other calls take. The X error handler it installs is shared by the whole process.
 */
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace lumvex::test {
namespace {

// A new file name in the test's folder.
std::string TempPath(const char* what) {
  // Counts over the whole process, so two children never share a file: the first Child gets 1-out
  // and 2-err, the next 3-out and 4-err.
  static int serial = 0;
  return (TestFolder() / (std::to_string(++serial) + "-" + what)).string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env,
            posix_spawn_file_actions_t* actions) {
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), actions, nullptr, Pointers(argv).data(),
                   Pointers(env).data()) != 0) {
    return -1;
  }
  return pid;
}

// Folds both ways of ending into one number, as a shell does: exit(3) gives 3, death by SIGKILL
// (9) gives 137.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

TempFolder::TempFolder(const std::string& name) {
  std::string pattern = (TestFolder() / (name + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X's in `pattern`. On failure fPath stays empty, which
  // tells the destructor that there is nothing to remove.
  if (mkdtemp(pattern.data()) != nullptr) fPath = pattern;
}

TempFolder::~TempFolder() {
  if (fPath.empty()) return;
  std::error_code ignored;
  // Gives the owner access to the top folder again, without which its entries could not be
  // deleted. Errors go to `ignored` because a destructor must not throw.
  std::filesystem::permissions(fPath, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(fPath, ignored);
}

std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    // Matching with the "=" keeps longer names apart: a change to HOME leaves HOMEPAGE=x alone.
    // The old entry goes in either case, and only a change with a "=" is added back, so "HOME="
    // sets an empty value while "HOME" removes it. If a name is given twice, the last change wins.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : fOutPath(TempPath("out")), fErrPath(TempPath("err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its input meets the end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, fOutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, fErrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  fPid = Spawn(argv, Environment(env), &actions);
  posix_spawn_file_actions_destroy(&actions);
  // A failed start counts as a program that has ended with 127, the shell's status for a command
  // it can't find. Wait() then returns at once, and neither Signal() nor the destructor calls
  // kill() with -1, which would signal every process the user may signal.
  if (fPid < 0) fStatus = 127;
}

Child::~Child() {
  if (!fStatus) {
    kill(fPid, SIGKILL);
    // Reaps the killed program, so that it does not stay behind as a zombie.
    Wait(std::chrono::seconds(10));
  }
  unlink(fOutPath.c_str());
  unlink(fErrPath.c_str());
}

void Child::Signal(int signal) const {
  if (!fStatus) kill(fPid, signal);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!fStatus) {
    int raw = 0;
    // Asks without blocking, and before the deadline is looked at, so even a timeout of 0 notices
    // a program that has already ended. The status is kept in fStatus, because a process can be
    // reaped only once; later calls return the stored value.
    if (waitpid(fPid, &raw, WNOHANG) == fPid) {
      fStatus = StatusOf(raw);
    } else if (Clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return fStatus;
}

std::string Child::Out() const { return ReadAll(fOutPath); }
std::string Child::Err() const { return ReadAll(fErrPath); }

XServer::XServer(const std::string& screen, const std::string& second) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // The server must inherit only the write end, whose number it is given after -displayfd.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                screen, "-nolisten", "tcp"};
  if (!second.empty()) argv.insert(argv.end(), {"-screen", "1", second});
  fPid = Spawn(argv, Environment({}), &actions);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy open, read() would never see the end of the pipe. Closed, a server that fails
  // to start or dies early ends the loop below at once, not after the 20 seconds allowed for each
  // byte. A server that writes "99" and a newline gets the name ":99".
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) fName = ":" + number;
}

XServer::~XServer() {
  if (fPid < 0) return;
  Thaw();  // a stopped server would hold its SIGTERM until it runs again
  kill(fPid, SIGTERM);
  int raw = 0;
  waitpid(fPid, &raw, 0);
}

void XServer::Kill() {
  if (fPid < 0) return;
  kill(fPid, SIGKILL);
  int raw = 0;
  waitpid(fPid, &raw, 0);
  // Makes the destructor, Freeze() and Thaw() do nothing from here on, as the process id is no
  // longer ours.
  fPid = -1;
}

void XServer::Freeze() {
  if (fPid >= 0) kill(fPid, SIGSTOP);
}

void XServer::Thaw() {
  if (fPid >= 0) kill(fPid, SIGCONT);
}

namespace {

// Windows come and go under a test's feet (the program's own, or short-lived ones of its
// toolkit); a request about one that is gone fails quietly instead of ending the test.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

XClient::XClient(const std::string& display) : fDisplay(XOpenDisplay(display.c_str())) {
  XSetErrorHandler(IgnoreError);
}

XClient::~XClient() {
  if (fDisplay != nullptr) XCloseDisplay(fDisplay);
}

// Among the root's children, or under a window manager, their children (its frames').
unsigned long XClient::WindowOf(pid_t pid) { return WindowOf(pid, DefaultRootWindow(fDisplay), 2); }

unsigned long XClient::FirstWindow() {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // The children come in stacking order from the bottom, so the lowest viewable one is found. If
  // the query fails, count stays 0 and so does the result.
  XQueryTree(fDisplay, DefaultRootWindow(fDisplay), &root, &parent, &children, &count);
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(fDisplay, children[i], &a) && a.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Looks through a whole level before going deeper: with depth 2 from the root, first the root's
// children, then the children of each.
unsigned long XClient::WindowOf(pid_t pid, unsigned long parentWindow, int depth) {
  const Atom pidAtom = XInternAtom(fDisplay, "_NET_WM_PID", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(fDisplay, parentWindow, &root, &parent, &children, &count);
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XWindowAttributes a;
    // The order of these tests matters: a missing property, or one of another type, gives no
    // items, and `data` may be read only after that is ruled out. Xlib hands out 32-bit properties
    // as an array of longs, hence the cast.
    if (XGetWindowProperty(fDisplay, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        items == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(fDisplay, children[i], &a) && a.map_state == IsViewable) {
      found = children[i];
    }
    if (data != nullptr) XFree(data);
  }
  for (unsigned i = 0; i < count && found == 0 && depth > 1; ++i) {
    found = WindowOf(pid, children[i], depth - 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool XClient::HasWindowManager() {
  const Atom check = XInternAtom(fDisplay, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool has =
      XGetWindowProperty(fDisplay, DefaultRootWindow(fDisplay), check, 0, 1, False, XA_WINDOW,
                         &type, &format, &items, &after, &data) == Success &&
      items == 1;
  if (data != nullptr) XFree(data);
  return has;
}

Geometry XClient::GeometryOf(unsigned long window) {
  XWindowAttributes a;
  XGetWindowAttributes(fDisplay, window, &a);
  int x = 0, y = 0;
  Window child = 0;
  // The attributes' own x and y count from the parent, which may be a window manager's frame. A
  // window at 4,24 in a borderless frame at 100,50 is reported at 104,74.
  XTranslateCoordinates(fDisplay, window, DefaultRootWindow(fDisplay), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

std::string XClient::TitleOf(unsigned long window) {
  char* name = nullptr;
  XFetchName(fDisplay, window, &name);
  std::string title = name == nullptr ? "" : name;
  if (name != nullptr) XFree(name);
  return title;
}

Picture XClient::Capture(unsigned long window) {
  const Geometry g = GeometryOf(window);
  Picture picture{g.width, g.height, {}};
  XImage* image = XGetImage(fDisplay, window, 0, 0, static_cast<unsigned>(g.width),
                            static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
  // The server refuses, for one, a window that lies partly off the screen. IgnoreError swallows
  // the error and the caller gets an empty picture, 0 by 0.
  if (image == nullptr) return {};
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      // Pixel x,y ends up at index y * width + x. The mask clears whatever the server left above
      // the 24 colour bits.
      picture.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xffffff);
    }
  }
  XDestroyImage(image);
  return picture;
}

void XClient::SendClose(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(fDisplay, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(fDisplay, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window.
  // After the XSync it has been passed on, but the program may not have acted on it yet.
  XSendEvent(fDisplay, window, False, NoEventMask, &event);
  XSync(fDisplay, False);
}

void XClient::Resize(unsigned long window, int width, int height) {
  XResizeWindow(fDisplay, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(fDisplay, False);
}

void XClient::Destroy(unsigned long window) {
  XDestroyWindow(fDisplay, window);
  XSync(fDisplay, False);
}

void XClient::Cover(const Geometry& part) {
  const int screen = DefaultScreen(fDisplay);
  XSetWindowAttributes a{};
  a.override_redirect = True;  // where it is put, whatever a window manager would do
  a.background_pixel = BlackPixel(fDisplay, screen);
  const Window cover = XCreateWindow(
      fDisplay, DefaultRootWindow(fDisplay), part.x, part.y, static_cast<unsigned>(part.width),
      static_cast<unsigned>(part.height), 0, CopyFromParent, InputOutput, CopyFromParent,
      CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(fDisplay, cover);
  // Sends the requests out before the sleep; otherwise they could sit in Xlib's buffer and the
  // cover would not be up during the pause.
  XSync(fDisplay, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XDestroyWindow(fDisplay, cover);
  XSync(fDisplay, False);
}

void XClient::Remap(unsigned long window) {
  XUnmapWindow(fDisplay, window);
  XSync(fDisplay, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A window manager may have this request redirected to itself, so the window need not be
  // viewable yet on return.
  XMapWindow(fDisplay, window);
  XSync(fDisplay, False);
}

bool XClient::Viewable(unsigned long window) {
  XWindowAttributes a{};
  // A window that is gone makes the call return 0, and so counts as not viewable.
  return XGetWindowAttributes(fDisplay, window, &a) != 0 && a.map_state == IsViewable;
}

void XClient::KillClientOf(unsigned long window) {
  XKillClient(fDisplay, window);
  XSync(fDisplay, False);
}

ManagerThatMapsNothing::ManagerThatMapsNothing(const std::string& display)
    : fDisplay(XOpenDisplay(display.c_str())) {
  if (fDisplay == nullptr) return;
  // The server grants this mask on a root window to one client at a time. The XSync after it makes
  // the redirection take effect before the constructor returns, so a program started afterwards is
  // caught.
  XSelectInput(fDisplay, DefaultRootWindow(fDisplay), SubstructureRedirectMask);
  XSync(fDisplay, False);
}

ManagerThatMapsNothing::~ManagerThatMapsNothing() { Close(); }

int ManagerThatMapsNothing::MapRequests() {
  // XPending keeps XNextEvent from blocking. Other events, such as requests to resize, are taken
  // off the queue too and go unanswered. The count adds up over calls and can still be read after
  // Close(), but requests not yet counted by then are lost.
  while (fDisplay != nullptr && XPending(fDisplay) > 0) {
    XEvent event;
    XNextEvent(fDisplay, &event);
    fRequests += event.type == MapRequest;
  }
  return fRequests;
}

void ManagerThatMapsNothing::Close() {
  if (fDisplay != nullptr) XCloseDisplay(fDisplay);
  // Lets Close() be called again, as the destructor does.
  fDisplay = nullptr;
}

}  // namespace lumvex::test
