// lumvex-frames: renders frames of the fly-through without a window, as raw
// blue-green-red-zero bytes or as PNG files.

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cpus.h"
#include "framepattern.h"
#include "framepipeline.h"
#include "lumvex_version.h"
#include "simdtarget.h"
#include "common/fatalsignals.h"
#include "common/outfile.h"
#include "picture.h"
#include "renderer.h"
#include "common/stdfds.h"

namespace {

using lumvex::kFrameBytes;
using lumvex::kFrameHeight;
using lumvex::kFrameWidth;

// The usage, under the name the program was built as.
std::string Usage() {
  const std::string name = LUMVEX_PROGRAM_NAME;
  return "usage: " + name + " [--first N] [--count K] [--format bgra|png] [--output PATH]\n" +
         std::string(8 + name.size(), ' ') +
         "[--scale S | --size WxH] [--square] [--threads N]\n"
         "\n"
         "Renders frames of the fly-through exactly as the program shows them.\n"
         "\n"
         "  --first N        first frame to render, counting from 0 (default 0)\n"
         "  --count K        number of frames (default 1); N + K is at most 2147483647\n"
         "  --format F       bgra: blue, green, red, 0 per pixel, rows from the top,\n"
         "                   80,000 bytes a frame (4 x width x height with --square\n"
         "                   or --size)\n"
         "                   png: one 8-bit RGB PNG file per frame (default bgra)\n"
         "  --output PATH    where to write; '-' is standard output (default -).\n"
         "                   For png, a %d in PATH (such as %05d) becomes the frame\n"
         "                   number; it may be left out only with --count 1\n"
         "  --scale S        png pixels per frame pixel, 1 to 16 (default 1)\n"
         "  --square         only the centred 100 x 100 square of each frame\n"
         "  --size WxH       the picture resampled to W x H pixels (each 1 to 4096),\n"
         "                   each pixel the average of the area it covers\n"
         "  --threads N      frames traced at once, 1 to 256, the output the same for\n"
         "                   every N; 0 is one for each CPU the program may use\n"
         "                   (its CPU affinity and CPU quota; default 0)\n"
         "  --help           show this text\n"
         "  --version        show the program's version\n"
         "\n"
         "Each option may be given once; one given twice is a mistake (status 2).\n";
}

constexpr int kUsageError = 2;
constexpr int kIoError = 1;

struct Options {
  int64_t first = 0;
  int64_t count = 1;
  bool png = false;
  std::string output = "-";
  int scale = 1;
  bool square = false;
  // The output's size in pixels, or 0 x 0 for the picture's own.
  int32_t width = 0, height = 0;
  // Frames traced at once: unless given, one for each CPU the program may use.
  int threads = lumvex::ThreadsForEveryCpu();
};

constexpr int64_t kMaxSize = 4096;
// The program counts its frames in a signed 32-bit integer; no frame past
// that count is one it could show.
constexpr int64_t kMaxFrames = INT32_MAX;

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s (try --help)\n", program_invocation_short_name, message.c_str());
  std::exit(kUsageError);
}

// --help and --version: the text on standard output and status 0, or status 1
// when it did not get there whole.
[[noreturn]] void Print(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) std::exit(0);
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program_invocation_short_name,
               std::strerror(errno));
  std::exit(kIoError);
}

int64_t ParseCount(std::string_view option, std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    UsageError(std::string(option) + " needs a whole number, not '" + std::string(text) + "'");
  if (value < 0) UsageError(std::string(option) + " must not be negative");
  return value;
}

int64_t ParseFrames(std::string_view option, std::string_view text) {
  const int64_t value = ParseCount(option, text);
  if (value > kMaxFrames)
    UsageError(std::string(option) + " must be at most " + std::to_string(kMaxFrames));
  return value;
}

// "WxH", each from 1 to kMaxSize.
void ParseSize(std::string_view text, Options& o) {
  const size_t x = text.find('x');
  int64_t w = 0, h = 0;
  if (x != text.npos) {
    const char* end = text.data() + text.size();
    const auto [wend, wec] = std::from_chars(text.data(), text.data() + x, w);
    const auto [hend, hec] = std::from_chars(text.data() + x + 1, end, h);
    if (wec != std::errc() || wend != text.data() + x || hec != std::errc() || hend != end) w = 0;
  }
  if (w < 1 || w > kMaxSize || h < 1 || h > kMaxSize)
    UsageError("--size needs WxH, each from 1 to 4096, not '" + std::string(text) + "'");
  o.width = static_cast<int32_t>(w);
  o.height = static_cast<int32_t>(h);
}

// Each option at most once, as for lumvex: of two values, neither is clearly meant.
void Once(std::vector<std::string_view>& seen, std::string_view name) {
  if (std::ranges::find(seen, name) != seen.end())
    UsageError(std::string(name) + " is given twice");
  seen.push_back(name);
}

Options ParseArguments(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> seen;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") Print(Usage());
    if (arg == "--version") Print(LUMVEX_VERSION_LINES(LUMVEX_PROGRAM_NAME) + lumvex::TracerTargetsText());
    if (arg == "--square") {
      Once(seen, arg);
      o.square = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const bool known = name == "--first" || name == "--count" || name == "--format" ||
                       name == "--output" || name == "--scale" || name == "--size" ||
                       name == "--threads";
    if (!known) UsageError("unknown option '" + std::string(arg) + "'");
    Once(seen, name);
    if (!value) {
      if (i + 1 >= argc) UsageError(std::string(name) + " needs a value");
      value = argv[++i];
    }
    if (name == "--first") {
      o.first = ParseFrames(name, *value);
    } else if (name == "--count") {
      o.count = ParseFrames(name, *value);
    } else if (name == "--format") {
      if (*value != "bgra" && *value != "png")
        UsageError("unknown format '" + std::string(*value) + "' (bgra or png)");
      o.png = *value == "png";
    } else if (name == "--output") {
      if (value->empty()) UsageError("--output needs a path");
      o.output = *value;
    } else if (name == "--size") {
      ParseSize(*value, o);
    } else if (name == "--threads") {
      const std::optional<int> threads = lumvex::ThreadCount(*value);
      if (!threads)
        UsageError("--threads needs a whole number from 0 to " +
                   std::to_string(lumvex::kMostThreads) + ", not '" + std::string(*value) + "'");
      o.threads = *threads;
    } else {
      const int64_t s = ParseCount(name, *value);
      if (s < 1 || s > 16) UsageError("--scale must be from 1 to 16");
      o.scale = static_cast<int>(s);
    }
  }
  if (o.width != 0 && o.scale != 1) UsageError("--size and --scale cannot be combined");
  if (o.first + o.count > kMaxFrames)
    UsageError("--first plus --count must be at most " + std::to_string(kMaxFrames));
  return o;
}

// Progress on standard error, only when it is a terminal and only once the
// work has taken about a second.
class Progress {
 public:
  explicit Progress(int64_t total) : fTotal(total), fEnabled(isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    if (fShown) std::fputs("\r\033[K", stderr);
  }
  // Cheap enough per frame; callers in tight loops call it now and then.
  void Update(const char* what, int64_t done) {
    if (!fEnabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - fStart < std::chrono::seconds(1) || now - fLast < std::chrono::milliseconds(200))
      return;
    fLast = now;
    fShown = true;
    std::fprintf(stderr, "\r%s %lld of %lld (%d%%)", what, static_cast<long long>(done),
                 static_cast<long long>(fTotal), static_cast<int>(100.0 * done / fTotal));
  }

 private:
  int64_t fTotal;
  bool fEnabled;
  bool fShown = false;
  std::chrono::steady_clock::time_point fStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point fLast{};
};

// The picture as an 8-bit RGB PNG file, each pixel `scale` x `scale` pixels. Any thread.
lumvex::MadeFrame EncodePng(const lumvex::Picture& picture, int scale) {
  lumvex::MadeFrame made;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    made.error = "out of memory";
    return made;
  }
  const int32_t width = picture.width * scale, height = picture.height * scale;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    made.bytes.clear();
    made.error = "PNG encoding failed";
    return made;
  }
  png_set_write_fn(
      png, &made.bytes,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = &picture.bgra[static_cast<size_t>(y / scale) * picture.width * 4];
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = src + (x / scale) * 4;
      uint8_t* dst = &row[static_cast<size_t>(x) * 3];
      dst[0] = px[2];
      dst[1] = px[1];
      dst[2] = px[0];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return made;
}

// The frame as the options ask for it: cut to its square, resampled to the size.
lumvex::Picture Shape(const Options& o, std::vector<uint8_t> frame) {
  constexpr int32_t kSide = kFrameHeight;
  lumvex::Picture picture =
      o.square ? lumvex::Crop(frame.data(), kFrameWidth, (kFrameWidth - kSide) / 2, 0, kSide, kSide)
               : lumvex::Picture{kFrameWidth, kFrameHeight, std::move(frame)};
  if (o.width == 0) return picture;
  return lumvex::ResampleArea(picture, o.width, o.height);
}

// Frame `state` as it is written: traced, shaped and, for PNG, encoded. Any thread.
lumvex::MadeFrame MakeFrame(const Options& o, const lumvex::CameraState& state) {
  std::vector<uint8_t> pixels(kFrameBytes);
  lumvex::RenderFrame(state, pixels.data());
  lumvex::Picture picture = Shape(o, std::move(pixels));
  if (o.png) return EncodePng(picture, o.scale);
  return {std::move(picture.bgra), {}};
}

// About how much memory one frame takes while it is made and held to be written.
size_t FrameBytes(const Options& o) {
  const size_t width = o.width != 0 ? o.width : o.square ? kFrameHeight : kFrameWidth;
  const size_t height = o.width != 0 ? o.height : kFrameHeight;
  // The PNG file at most about as large as its rows.
  const size_t png = o.png ? 3 * width * height * o.scale * o.scale : 0;
  return kFrameBytes + 4 * width * height + png;
}

int Run(const Options& o) {
  std::optional<lumvex::FramePattern> pattern;
  if (o.png) {
    std::string error;
    pattern = lumvex::FramePattern::Parse(o.output, &error);
    if (!pattern) UsageError(error);
    if (!pattern->HasNumber() && o.count != 1)
      UsageError("--output needs a %d for the frame number when --count is not 1");
  }

  lumvex::BuildRayTable();
  lumvex::CameraState state;
  Progress progress(o.first + o.count);
  // Frame n is what the camera shows after n + 1 advances.
  constexpr int64_t kSkipChunk = 1 << 20;
  for (int64_t n = 0; n < o.first; n += kSkipChunk) {
    state.Skip(std::min(kSkipChunk, o.first - n));
    progress.Update("advancing to frame", n);
  }

  // The workers start before any output exists, so that no signal that must remove a
  // file comes while they start: ThreadSanitizer's runtime loses some of those (about one
  // run in 300 that was sent SIGTERM then went on).
  const lumvex::FrameRun run{
      .first = o.first, .count = o.count, .threads = o.threads, .frameBytes = FrameBytes(o)};
  // The options are copied: a worker that is late may make its frame after this returns.
  lumvex::FrameMaker maker(run,
                           [o](int64_t, const lumvex::CameraState& s) { return MakeFrame(o, s); });
  lumvex::Output bgra;
  if (!o.png && !bgra.Open(o.output)) return kIoError;
  const auto write = [&](int64_t frame, lumvex::MadeFrame& made) {
    if (o.png) {
      lumvex::Output file;
      if (!file.Open(pattern->Format(frame))) return false;
      if (!made.error.empty()) file.Fail(made.error);
      file.Write(made.bytes.data(), made.bytes.size());
      if (!file.Commit()) return false;
    } else if (!bgra.Write(made.bytes.data(), made.bytes.size())) {
      return false;
    }
    progress.Update("frame", frame + 1);
    return true;
  };
  if (!maker.Run(state, write)) return kIoError;
  if (!o.png && !bgra.Commit()) return kIoError;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lumvex::TakeClosedStandardDescriptors();
  // A closed pipe is reported as a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  lumvex::RemoveTemporaryFilesOnSignals();
  return Run(ParseArguments(argc, argv));
}
