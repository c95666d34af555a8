// The name of the program that serves a display, for a run's record.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kit/display.h"

namespace lumvex::kit {
namespace {

// The path of the local socket that `display` is served on; empty when there is none.
std::string SocketPath(const std::string& display) {
  if (display == "x11") {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr) return "";
    std::string text = name;
    if (text.starts_with("unix:")) text.erase(0, 4);
    if (!text.starts_with(":")) return "";
    const std::string number = text.substr(1, text.find('.') - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return "";
    return "/tmp/.X11-unix/X" + number;
  }
  if (display == "wayland") {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const std::string socket = name != nullptr && *name != '\0' ? name : "wayland-0";
    if (socket.starts_with("/")) return socket;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime == nullptr ? "" : std::string(runtime) + "/" + socket;
  }
  return "";
}

}  // namespace

std::optional<std::string> DisplayServerName(const std::string& display) {
  const std::string path = SocketPath(display);
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Never waits: a server whose queue of connections is full does not say its name.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool known = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0;
  close(fd);
  if (!known) return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(peer.pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace lumvex::kit
