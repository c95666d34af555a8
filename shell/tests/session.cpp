#include "session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "subprocess.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFrameWidth = 200, kFrameHeight = 100;
constexpr int kFrameBytes = kFrameWidth * kFrameHeight * 4;

// The source pixel of destination pixel `d` of `to` pixels scaled from `from`: the one
// whose span holds d's centre.
int SourceOf(int d, int from, int to) {
  return static_cast<int>(std::floor((d + 0.5) * from / to));
}

// Whether `shot` is the frame `bgra` scaled nearest-neighbour to the shot's size.
bool Shows(const Picture& shot, const char* bgra) {
  for (int y = 0; y < shot.height; ++y) {
    const char* row = bgra + 4 * kFrameWidth * SourceOf(y, kFrameHeight, shot.height);
    for (int x = 0; x < shot.width; ++x) {
      const auto* p =
          reinterpret_cast<const uint8_t*>(row + 4 * SourceOf(x, kFrameWidth, shot.width));
      if (shot.pixels[y * shot.width + x] != (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

AsNobody::AsNobody(const std::string& program) {
  if (geteuid() != 0) {
    fCommand = {program};
    return;
  }
  const std::string id = std::to_string(kUid);
  const std::vector<std::string> as = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                       "--clear-groups"};
  std::vector<std::string> look = as;
  look.insert(look.end(), {"test", "-x", program});
  std::string runnable = program;
  if (Child(look, {}).Wait(std::chrono::seconds(10)) != std::optional<int>(0)) {
    char folder[] = "/tmp/lumvex-program-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    fCopyFolder = folder;
    runnable = fCopyFolder + "/" + std::filesystem::path(program).filename().string();
    std::error_code error;
    std::filesystem::copy_file(program, runnable, error);
    if (error || chmod(folder, 0755) != 0 || chmod(runnable.c_str(), 0755) != 0) return;
  }
  fCommand = as;
  fCommand.push_back(runnable);
}

AsNobody::~AsNobody() {
  if (fCopyFolder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(fCopyFolder, ignored);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool WaitFor(const std::function<bool()>& done, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool IsRateTitle(const std::string& title) {
  const size_t digits = title.find_first_not_of("0123456789");
  return digits > 0 && digits != std::string::npos && title.substr(digits) == " fps";
}

// Each frame pixel is read where it lands, and the enlargement of the result must give
// back every pixel of the shot.
std::optional<Picture> Unscale(const Picture& shot) {
  if (shot.width < kFrameWidth || shot.height < kFrameHeight) return std::nullopt;
  Picture frame{kFrameWidth, kFrameHeight, std::vector<uint32_t>(kFrameWidth * kFrameHeight)};
  for (int y = shot.height - 1; y >= 0; --y) {
    for (int x = shot.width - 1; x >= 0; --x) {
      frame.pixels[SourceOf(y, kFrameHeight, shot.height) * kFrameWidth +
                   SourceOf(x, kFrameWidth, shot.width)] = shot.pixels[y * shot.width + x];
    }
  }
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      if (shot.pixels[y * shot.width + x] !=
          frame.pixels[SourceOf(y, kFrameHeight, shot.height) * kFrameWidth +
                       SourceOf(x, kFrameWidth, shot.width)]) {
        return std::nullopt;
      }
    }
  }
  return frame;
}

// The caller's estimate lies in the middle of the range, and on a loaded machine the
// rendering is what takes the time: blocks are rendered from the middle outward.
std::optional<int64_t> Frames::Find(const Picture& shot, int64_t first, int64_t last,
                                    Clock::time_point deadline) {
  first = std::max<int64_t>(first, 0);
  last = std::min(last, first + kMostSearched - 1);
  if (last < first) return std::nullopt;
  std::vector<int64_t> blocks;
  for (int64_t b = first / kBlock; b <= last / kBlock; ++b) blocks.push_back(b);
  const int64_t middle = (first + last) / 2 / kBlock;
  std::ranges::stable_sort(blocks, {}, [&](int64_t b) { return std::abs(b - middle); });
  for (const int64_t block : blocks) {
    if (Clock::now() >= deadline || !Render(block, deadline)) return std::nullopt;
    for (int64_t n = std::max(first, block * kBlock); n <= std::min(last, block * kBlock + kBlock - 1);
         ++n) {
      if (Shows(shot, fFrames.at(n).data())) return n;
    }
  }
  return std::nullopt;
}

// The block's frames, one run of the renderer for them all: well under a second on a
// quiet machine. The renderer gets what is left of the deadline, and at least a moment.
bool Frames::Render(int64_t block, Clock::time_point deadline) {
  const int64_t start = block * kBlock;
  if (fFrames.contains(start)) return true;
  const std::string path = (TestFolder() / "frames.bgra").string();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(
      std::min(deadline - Clock::now(), Clock::duration(std::chrono::minutes(4))));
  const ProcessResult r = RunProcess({LUMVEX_FRAMES, "--first", std::to_string(start), "--count",
                                      std::to_string(kBlock), "--output", path},
                                     std::max(left, std::chrono::seconds(1)));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::remove(path.c_str());
  if (r.status != 0 || bytes.size() != static_cast<size_t>(kBlock) * kFrameBytes) return false;
  for (int64_t i = 0; i < kBlock; ++i) {
    fFrames[start + i] = bytes.substr(i * kFrameBytes, kFrameBytes);
  }
  return true;
}

namespace {

std::vector<std::string> Command(const std::vector<std::string>& args) {
  std::vector<std::string> argv{LUMVEX};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

namespace {

// "N frames in S.SS s = R.R fps", exactly: what it reads must print back as the line.
std::optional<ReportLine> Counts(const std::string& line) {
  long long frames = 0;
  double seconds = 0, rate = 0;
  if (std::sscanf(line.c_str(), "%lld frames in %lf s = %lf fps", &frames, &seconds, &rate) != 3) {
    return std::nullopt;
  }
  char again[128];
  std::snprintf(again, sizeof again, "%lld frames in %.2f s = %.1f fps", frames, seconds, rate);
  if (line != again || frames < 0) return std::nullopt;
  return ReportLine{frames, seconds, rate};
}

// The thread count that ends a total line (", 4 threads", ", 1 thread"), taken off it.
std::optional<int> TakeThreads(std::string& line) {
  const size_t at = line.rfind(", ");
  if (at == std::string::npos) return std::nullopt;
  const std::string tail = line.substr(at + 2);
  int threads = 0, end = 0;
  char word[8] = {};
  if (!std::isdigit(static_cast<unsigned char>(tail[0])) ||
      std::sscanf(tail.c_str(), "%d %7s%n", &threads, word, &end) != 2 ||
      end != static_cast<int>(tail.size()) ||
      std::string(word) != (threads == 1 ? "thread" : "threads")) {
    return std::nullopt;
  }
  line.resize(at);
  return threads;
}

// "total: <counts>, WxH, display", and ", N threads" when the run was given a count.
std::optional<ReportTotal> Total(std::string line) {
  constexpr std::string_view kPrefix = "total: ";
  const std::optional<int> threads = TakeThreads(line);
  const size_t last = line.rfind(", ");
  const size_t size =
      last == std::string::npos || last == 0 ? std::string::npos : line.rfind(", ", last - 1);
  if (!line.starts_with(kPrefix) || size == std::string::npos || size < kPrefix.size()) {
    return std::nullopt;
  }
  const std::optional<ReportLine> counts =
      Counts(line.substr(kPrefix.size(), size - kPrefix.size()));
  const std::string display = line.substr(last + 2);
  int width = 0, height = 0, end = 0;
  const std::string dimensions = line.substr(size + 2, last - size - 2);
  if (!counts || std::sscanf(dimensions.c_str(), "%dx%d%n", &width, &height, &end) != 2 ||
      end != static_cast<int>(dimensions.size()) || !std::isdigit(dimensions[0]) ||
      display.empty() || !std::ranges::all_of(display, [](char c) {
        return std::islower(static_cast<unsigned char>(c)) ||
               std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  return ReportTotal{*counts, width, height, display, threads};
}

// A latency as the shown line gives it: milliseconds to a tenth, or "-".
std::optional<std::optional<double>> Latency(const std::string& text) {
  if (text == "-") return std::optional<double>();
  double ms = 0;
  char again[32];
  if (std::sscanf(text.c_str(), "%lf", &ms) != 1) return std::nullopt;
  std::snprintf(again, sizeof again, "%.1f", ms);
  if (text != again || ms < 0) return std::nullopt;
  return std::optional<double>(ms);
}

// "shown: N pictures in S s = R fps, D discarded, H s hidden, latency M ms median, P ms
// 99th percentile, timed by CLOCK", exactly.
std::optional<ReportShown> Shown(const std::string& line) {
  long long pictures = 0, discarded = 0;
  double seconds = 0, rate = 0, hidden = 0;
  char median[32], percentile[32];
  int clockAt = 0;
  if (std::sscanf(line.c_str(),
                  "shown: %lld pictures in %lf s = %lf fps, %lld discarded, %lf s hidden, "
                  "latency %31s ms median, %31s ms 99th percentile, timed by %n",
                  &pictures, &seconds, &rate, &discarded, &hidden, median, percentile,
                  &clockAt) != 7 ||
      clockAt == 0) {
    return std::nullopt;
  }
  const std::string clock = line.substr(clockAt);
  const auto m = Latency(median), p = Latency(percentile);
  char again[256];
  std::snprintf(again, sizeof again,
                "shown: %lld pictures in %.2f s = %.1f fps, %lld discarded, %.2f s hidden, "
                "latency %s ms median, %s ms 99th percentile, timed by %s",
                pictures, seconds, rate, discarded, hidden, median, percentile, clock.c_str());
  if (line != again || !m || !p || pictures < 0 || discarded < 0 || hidden < 0 ||
      clock.empty()) {
    return std::nullopt;
  }
  return ReportShown{{pictures, seconds, rate}, discarded, hidden, *m, *p, clock};
}

}  // namespace

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int64_t Pending(const Report& report) {
  if (!report.total || !report.shown) return -1;
  return report.total->counts.frames - report.shown->counts.frames - report.shown->discarded;
}

Report ParseReport(const std::string& text) {
  Report report;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::optional<ReportLine> counts;
    std::optional<ReportTotal> total;
    std::optional<ReportShown> shown;
    if (!report.total && (counts = Counts(line))) {
      report.intervals.push_back(*counts);
    } else if (!report.total && (total = Total(line))) {
      report.total = total;
    } else if (report.total && !report.shown && report.others.empty() && (shown = Shown(line))) {
      report.shown = shown;
    } else {
      report.others.push_back(line);
    }
  }
  return report;
}

Session::Session(const std::string& display, XClient& client, const std::vector<std::string>& args)
    : fClient(client),
      fStart(Clock::now()),
      fProgram(Command(args), {"DISPLAY=" + display, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {}

bool Session::WaitForWindow(Clock::duration timeout) {
  const bool found =
      WaitFor([&] { return (fWindow = fClient.WindowOf(fProgram.Pid())) != 0; }, timeout);
  fShown = Clock::now();
  return found;
}

bool Session::TitleShowsRate() { return IsRateTitle(fClient.TitleOf(fWindow)); }

// A shot at least the frame's size is turned back into the frame it enlarges, if any; a
// smaller one can only be compared as it is. A picture all of one colour (all background,
// for a small one) is the window before its first frame.
std::optional<Sighting> Session::Sight(std::optional<int64_t> notBefore) {
  fProgram.Signal(SIGSTOP);
  const double upTo = Seconds(Clock::now() - fStart);
  const double atLeast = Seconds(Clock::now() - fShown) - 0.1;
  const double rate = std::atof(fClient.TitleOf(fWindow).c_str());
  const Picture shot = fClient.Capture(fWindow);
  fProgram.Signal(SIGCONT);
  const bool small = shot.width < kFrameWidth || shot.height < kFrameHeight;
  const std::optional<Picture> frame = small ? std::optional<Picture>(shot) : Unscale(shot);
  if (!frame || frame->pixels.empty()) return std::nullopt;
  const uint32_t blank = small ? 0xffffff : frame->pixels[0];
  if (std::ranges::count(frame->pixels, blank) == static_cast<ptrdiff_t>(frame->pixels.size())) {
    return std::nullopt;
  }
  // On a loaded machine the rate swings by half either way within a second: the range
  // leaves room for that, and the search's cap and deadline bound what it costs.
  const int64_t first =
      std::max({int64_t{0}, static_cast<int64_t>(std::llround(0.5 * rate * atLeast)) - 16,
                notBefore.value_or(0)});
  return Sighting{*frame, first, std::llround(1.5 * (rate + 1) * upTo) + 32};
}

std::optional<int64_t> Session::WaitForFrameAt(const Geometry& size, Frames& frames,
                                               std::optional<int64_t> notBefore,
                                               Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::optional<int64_t> found;
  bool settled = false;
  WaitFor(
      [&] {
        if (fClient.GeometryOf(fWindow) != size) return false;
        // The window shows its old picture until the display has drawn at the new size;
        // a small shot of that can look like any frame, and each miss costs a search.
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        settled = true;
        const std::optional<Sighting> seen = Sight(notBefore);
        return seen && (found = frames.Find(seen->frame, seen->first, seen->last, deadline));
      },
      timeout);
  return found;
}

}  // namespace lumvex::test
