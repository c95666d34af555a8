#include "tmux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "session.h"
#include "subprocess.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// The same terminal wherever the tests run: no status line taking a row, the shell and the
// terminal type fixed, and a pane kept once its command ends so that the test can look at
// it. A dead pane's notice is left out, since writing it scrolls the screen's first line
// away, and with no history nothing scrolled away stays behind in a capture.
constexpr const char* kConfig =
    "set -g default-shell /bin/sh\n"
    "set -g default-terminal tmux-256color\n"
    "set -g status off\n"
    "set -g remain-on-exit on\n"
    "set -g remain-on-exit-format ''\n"
    "set -g history-limit 0\n";

bool Gone(pid_t pid) {
  const char state = StateOf(pid);
  return state == 0 || state == 'Z';
}

// Ends `pid`, which is not this process's child, once it has had `grace` to end by itself.
void EndServer(pid_t pid, Clock::duration grace) {
  if (WaitFor([&] { return Gone(pid); }, grace)) return;
  kill(pid, SIGKILL);
  WaitFor([&] { return Gone(pid); }, 5s);
}

}  // namespace

// The command waits until the recording runs.
Tmux::Tmux(int columns, int rows, const std::string& command) {
  char folder[] = "/tmp/lumvex-tmux-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  fFolder = folder;
  fSocket = fFolder + "/socket";
  fConfig = fFolder + "/tmux.conf";
  std::ofstream(fConfig) << kConfig;
  const std::string script = "while [ ! -e recording ]; do sleep 0.01; done; " + command;
  if (!Run({"new-session", "-d", "-c", fFolder, "-x", std::to_string(columns), "-y",
            std::to_string(rows), script})) {
    return;
  }
  fServer = Number("#{pid}");
  fPane = Number("#{pane_pid}");
  if (!Run({"pipe-pane", "-o", "exec cat > " + fFolder + "/recording"})) fServer = -1;
  WaitFor([&] { return std::filesystem::exists(fFolder + "/recording"); }, 5s);
}

// Whatever still runs in the pane (a program stopped for a capture, say) shares the
// process group of the pane's shell.
Tmux::~Tmux() {
  if (Started()) {
    // Known from the start: a test may have killed the server already, and what ran in
    // the pane may have outlived it.
    if (fPane > 1) kill(-fPane, SIGKILL);
    Run({"kill-server"});
    EndServer(fServer, 5s);
  }
  if (!fFolder.empty()) std::filesystem::remove_all(fFolder);
}

const std::vector<std::string>& DisplayVariables() {
  static const std::vector<std::string> names = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                                 "SDL_VIDEODRIVER"};
  return names;
}

// env finds tmux on the path, and keeps the display out of the server's environment.
std::optional<std::string> Tmux::Run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const std::string& name : DisplayVariables()) argv.insert(argv.end(), {"-u", name});
  argv.insert(argv.end(), {"tmux", "-S", fSocket, "-f", fConfig});
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = RunProcess(argv);
  if (result.status != 0) return std::nullopt;
  return std::move(result.out);
}

std::string Tmux::Format(const std::string& format) {
  std::string text = Run({"display-message", "-p", format}).value_or("");
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

int Tmux::Number(const std::string& format) { return std::atoi(Format(format).c_str()); }

std::string Tmux::Capture() { return Run({"capture-pane", "-p", "-e", "-N"}).value_or(""); }

void Tmux::SendKeys(const std::string& keys) { Run({"send-keys", keys}); }

void Tmux::Resize(int columns, int rows) {
  Run({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

// The state follows the command's name in parentheses, which may itself hold spaces.
char StateOf(pid_t pid) {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const size_t name = stat.rfind(')');
  return name == std::string::npos || name + 2 >= stat.size() ? 0 : stat[name + 2];
}

StalledTerminal::StalledTerminal(int columns, int rows) {
  fMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* name = nullptr;
  if (fMaster < 0 || grantpt(fMaster) != 0 || unlockpt(fMaster) != 0 ||
      (name = ptsname(fMaster)) == nullptr) {
    return;
  }
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  ioctl(fMaster, TIOCSWINSZ, &size);
  fPath = name;
}

StalledTerminal::~StalledTerminal() {
  if (fMaster >= 0) close(fMaster);
}

// Until a writer opens the device, a read fails at once (EIO); that is waited out too.
bool StalledTerminal::ReadUntil(const std::string& text, Clock::duration timeout) {
  std::string read;
  return WaitFor(
      [&] {
        pollfd p{fMaster, POLLIN, 0};
        char bytes[4096];
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
          const ssize_t n = ::read(fMaster, bytes, sizeof bytes);
          if (n <= 0) break;
          read.append(bytes, static_cast<size_t>(n));
        }
        return read.find(text) != std::string::npos;
      },
      timeout);
}

namespace {

constexpr std::string_view kUpdateBegin = "\033[?2026h", kUpdateEnd = "\033[?2026l";

// Bytes as C escapes would write them, for a message.
std::string Shown(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      text += escape;
    }
  }
  return text;
}

// What draws cells: the half and full blocks, and 24-bit colours.
void FindDrawing(std::string_view stream, size_t from, size_t to, std::vector<std::string>& found) {
  for (const std::string_view mark : {"\xe2\x96", "38;2;", "48;2;"}) {
    const size_t at = stream.substr(0, to).find(mark, from);
    if (at == std::string_view::npos) continue;
    found.push_back(std::to_string(at) + ": " + Shown(stream.substr(at, 40)));
  }
}

}  // namespace

size_t Recording::Settle() {
  for (bool first = true;; first = false) {
    std::ifstream in(fPath, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(fRead));
    const std::string added{std::istreambuf_iterator<char>(in), {}};
    fRead += added.size();
    Take(added);
    if (added.empty() && !first) return fRead;
    std::this_thread::sleep_for(30ms);
  }
}

// Only the last marker counts; a marker cut off at the end of what was read is whole in
// fTail next time.
void Recording::Take(const std::string& bytes) {
  const std::string text = fTail + bytes;
  const size_t begin = text.rfind(kUpdateBegin), end = text.rfind(kUpdateEnd);
  if (begin != std::string::npos || end != std::string::npos) {
    fInUpdate = begin != std::string::npos && (end == std::string::npos || begin > end);
  }
  fTail = text.substr(text.size() - std::min(text.size(), kUpdateBegin.size() - 1));
}

std::vector<std::string> DrawingOutsideUpdates(const std::string& stream) {
  std::vector<std::string> found;
  for (size_t at = 0; at < stream.size();) {
    const size_t begin = std::min(stream.find(kUpdateBegin, at), stream.size());
    FindDrawing(stream, at, begin, found);
    if (begin == stream.size()) break;
    const size_t end = stream.find(kUpdateEnd, begin);
    const size_t next = stream.find(kUpdateBegin, begin + 1);
    if (end == std::string::npos) {
      found.push_back(std::to_string(begin) + ": an update that never ends");
      break;
    }
    if (next < end) {
      found.push_back(std::to_string(next) + ": an update begun inside another");
    }
    at = end + kUpdateEnd.size();
  }
  return found;
}

namespace {

// The terminal's own colour, which no 0x00RRGGBB word is.
constexpr uint32_t kDefault = 0xffffffff;

// The colours in force as a capture goes along.
struct Pen {
  uint32_t fg = kDefault, bg = kDefault;
};

std::vector<int> Parameters(std::string_view text) {
  std::vector<int> values;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(';', start), text.size());
    int value = 0;
    std::from_chars(text.data() + start, text.data() + end, value);
    values.push_back(value);
    start = end + 1;
  }
  return values;
}

// The colour of "2;r;g;b" at values[i], or nothing.
std::optional<uint32_t> Rgb(const std::vector<int>& values, size_t i) {
  if (i + 3 >= values.size() || values[i] != 2) return std::nullopt;
  uint32_t rgb = 0;
  for (size_t c = i + 1; c <= i + 3; ++c) {
    if (values[c] < 0 || values[c] > 255) return std::nullopt;
    rgb = rgb << 8 | static_cast<uint32_t>(values[c]);
  }
  return rgb;
}

// Applies one SGR sequence's parameters to `pen`; false for any a picture has no use for
// (palette colours, bold, reverse video ...).
bool Apply(std::string_view parameters, Pen& pen) {
  const std::vector<int> values = Parameters(parameters);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == 0) {
      pen = {};
    } else if (values[i] == 39) {
      pen.fg = kDefault;
    } else if (values[i] == 49) {
      pen.bg = kDefault;
    } else if (values[i] == 38 || values[i] == 48) {
      const std::optional<uint32_t> rgb = Rgb(values, i + 1);
      if (!rgb) return false;
      (values[i] == 38 ? pen.fg : pen.bg) = *rgb;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The top and bottom pixels of the cell that `text` begins with, and the bytes it takes.
struct Cell {
  uint32_t top, bottom;
  size_t length;
};

std::optional<Cell> CellAt(std::string_view text, const Pen& pen) {
  const bool fg = pen.fg != kDefault, bg = pen.bg != kDefault;
  if (text.starts_with(" ") && bg) return Cell{pen.bg, pen.bg, 1};
  if (text.starts_with("\u2580") && fg && bg) return Cell{pen.fg, pen.bg, 3};
  if (text.starts_with("\u2588") && fg) return Cell{pen.fg, pen.fg, 3};
  return std::nullopt;
}

// Decodes one row of cells into pixel rows 2 `row` and 2 `row` + 1; false unless it is
// exactly `picture.width` picture cells.
bool DecodeRow(std::string_view line, int row, Pen& pen, Picture& picture) {
  int x = 0;
  while (!line.empty()) {
    if (line.starts_with("\033[")) {
      const size_t end = line.find_first_not_of("0123456789;", 2);
      if (end == std::string_view::npos || line[end] != 'm' ||
          !Apply(line.substr(2, end - 2), pen)) {
        return false;
      }
      line.remove_prefix(end + 1);
      continue;
    }
    const std::optional<Cell> cell = CellAt(line, pen);
    if (!cell || x == picture.width) return false;
    picture.pixels[2 * row * picture.width + x] = cell->top;
    picture.pixels[(2 * row + 1) * picture.width + x] = cell->bottom;
    line.remove_prefix(cell->length);
    ++x;
  }
  return x == picture.width;
}

}  // namespace

// tmux carries the colours from one line of a capture to the next, as a terminal would.
std::optional<Picture> DecodePicture(const std::string& capture, int columns, int rows) {
  Picture picture{columns, 2 * rows, std::vector<uint32_t>(2 * columns * rows)};
  Pen pen;
  std::string_view rest = capture;
  for (int row = 0; row < rows; ++row) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos || !DecodeRow(rest.substr(0, end), row, pen, picture)) {
      return std::nullopt;
    }
    rest.remove_prefix(end + 1);
  }
  if (!rest.empty()) return std::nullopt;
  return picture;
}

}  // namespace lumvex::test
