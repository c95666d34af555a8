/*
 * Runs a throwaway Weston compositor for tests and reads back what it shows. The constructor makes
 * a private runtime folder and starts the process there; the folder holds the socket, and its path
 * is what ties the compositor, its clients and the screenshot tool together. Starting does not
 * wait, so a test calls WaitUntilReady before it launches programs with ClientEnv or takes a
 * Screenshot. If Weston is not installed or the folder cannot be made, no process exists and
 * WaitUntilReady returns false.
 */
#include "weston.h"

#include <png.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "session.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// The PNG at `path` as 0x00RRGGBB words, or nothing when it is no 8-bit RGB(A) PNG.
std::optional<Picture> ReadPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  // BGRA bytes read as a little-endian word give 0xAARRGGBB: bytes 10 20 30 ff become 0xff302010,
  // and the mask below leaves 0x302010.
  image.format = PNG_FORMAT_BGRA;
  Picture picture{static_cast<int>(image.width), static_cast<int>(image.height),
                  std::vector<uint32_t>(static_cast<size_t>(image.width) * image.height)};
  // A row stride of 0 means tightly packed rows, which matches the width times height buffer.
  if (png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr) == 0) {
    return std::nullopt;
  }
  for (uint32_t& p : picture.pixels) p &= 0xffffff;
  return picture;
}

// Whether a client can connect to the socket at `path`: the name is there a moment before
// the compositor listens on it, a moment that a loaded machine can stretch.
bool Listening(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

bool Weston::Installed() { return LUMVEX_WESTON[0] != '\0'; }

Weston::Weston(const std::string& backend, const std::string& shell, const std::string& size,
               const std::string& display, const std::vector<std::string>& options) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char folder[] = "/tmp/lumvex-weston-XXXXXX";
  if (!Installed() || mkdtemp(folder) == nullptr) return;
  fRuntime = folder;
  // "1024x768" splits into 1024 and 768. Without an 'x', find gives npos and npos + 1 wraps to 0,
  // so "800" means 800 by 800.
  const std::string width = size.substr(0, size.find('x'));
  const std::string height = size.substr(size.find('x') + 1);
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + fRuntime, "WAYLAND_DISPLAY"};
  env.push_back(display.empty() ? "DISPLAY" : "DISPLAY=" + display);
  std::vector<std::string> argv{LUMVEX_WESTON,
                                "--backend=" + backend + "-backend.so",
                                "--shell=" + shell + ".so",
                                "--socket=" + fSocket,
                                "--width=" + width,
                                "--height=" + height,
                                "--use-pixman",
                                "--idle-time=0",
                                "--no-config"};
  argv.insert(argv.end(), options.begin(), options.end());
  fProcess = std::make_unique<Child>(argv, env);
}

Weston::~Weston() {
  // The process goes before the folder it works in.
  fProcess.reset();
  if (!fRuntime.empty()) std::filesystem::remove_all(fRuntime);
}

bool Weston::WaitUntilReady(Clock::duration timeout) {
  if (fProcess == nullptr) return false;
  return WaitFor([&] { return Listening(fRuntime + "/" + fSocket); }, timeout);
}

std::vector<std::string> Weston::ClientEnv() const {
  return {"XDG_RUNTIME_DIR=" + fRuntime,
          "WAYLAND_DISPLAY=" + fSocket,
          "DISPLAY",
          "SDL_VIDEODRIVER",
          "KIT_DISPLAY",
          "WAYLAND_DEBUG"};
}

// Needs a started process, as fProcess is used unchecked. SIGKILL cannot be caught, so the
// compositor ends without any cleanup of its own.
void Weston::Kill() {
  fProcess->Signal(SIGKILL);
  fProcess->Wait(5s);
}

std::optional<Picture> Weston::Screenshot() const {
  const std::string folder = fRuntime + "/shots";
  std::filesystem::create_directory(folder);
  // The folder arrives as $0, so the shell never parses it as script text, and exec makes the tool
  // itself the process waited for.
  Child shooter({"/bin/sh", "-c", "cd \"$0\" && exec weston-screenshooter", folder},
                {"XDG_RUNTIME_DIR=" + fRuntime, "WAYLAND_DISPLAY=" + fSocket});
  std::optional<Picture> shot;
  if (shooter.Wait(10s) == 0) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      shot = ReadPng(entry.path());
    }
  }
  // Emptied after each call, so the next one cannot pick up an old picture.
  std::filesystem::remove_all(folder);
  return shot;
}

std::vector<std::string> SaidBesidesDecorations(const Child& program) {
  std::vector<std::string> lines = Lines(program.Err());
  std::erase_if(lines, [](const std::string& l) { return l.ends_with("has no title bar"); });
  return lines;
}

}  // namespace lumvex::test
