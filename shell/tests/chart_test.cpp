// lumvex-chart's pictures as real renderers show them: rsvg-convert and a headless
// chromium for the SVG, and the tool's own PNG; each run's line where its frame times put
// it, both labels, and a run of an hour (a million rows) charted small.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "xserver.h"

namespace lumvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHeader[] = "frame,start_ms,trace_ms,wait_ms,frame_ms,outcome,shown_ms,latency_ms\n";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A log of `frames` frames of `ms` each (a little more every other frame), every one shown
// 5 ms after its end.
void WriteLog(const fs::path& path, int frames, double ms) {
  std::ofstream out(path);
  out << kHeader;
  double start = 1;
  char row[160];
  for (int f = 1; f <= frames; ++f) {
    const double frame = ms + (f % 2 == 0 ? 0.05 * ms : 0);
    std::snprintf(row, sizeof row, "%d,%.3f,%.3f,0.000,%.3f,shown,%.3f,5.000\n", f, start, frame,
                  frame, start + frame + 5);
    out << row;
    start += frame;
  }
}

Picture ReadPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture picture;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) return picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
    picture.pixels.push_back(uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2]);
  }
  return picture;
}

// What the SVG says of its frame-time panel: the rows of values v0 and v1.
struct Scale {
  double y0, y1, v0, v1;
  double Y(double v) const { return y0 + (y1 - y0) * (v - v0) / (v1 - v0); }
};

// The number in `text` after `key` and its opening quote.
std::optional<double> After(const std::string& text, size_t from, const std::string& key) {
  const size_t at = text.find(key + "=\"", from);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size() + 2));
}

std::optional<Scale> FrameTimeScale(const std::string& svg) {
  const size_t at = svg.find("data-name=\"frame-time\"");
  if (at == std::string::npos) return std::nullopt;
  const auto y0 = After(svg, at, "data-y0"), y1 = After(svg, at, "data-y1");
  const auto v0 = After(svg, at, "data-v0"), v1 = After(svg, at, "data-v1");
  if (!y0 || !y1 || !v0 || !v1) return std::nullopt;
  return Scale{*y0, *y1, *v0, *v1};
}

// The stroke colour of a run's frame-time line.
std::optional<uint32_t> LineColour(const std::string& svg, int run) {
  const std::string start =
      "class=\"run" + std::to_string(run) + " frame-time\" fill=\"none\" stroke=\"#";
  const size_t at = svg.find(start);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(svg.substr(at + start.size(), 6), nullptr, 16));
}

bool Near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) >
        40)
      return false;
  }
  return true;
}

// Whether a pixel of `colour` lies within 2 rows of `y` in column `x`.
bool ColourAt(const Picture& p, int x, double y, uint32_t colour) {
  for (int row = static_cast<int>(std::lround(y)) - 2; row <= std::lround(y) + 2; ++row) {
    if (row >= 0 && row < p.height &&
        Near(p.pixels[static_cast<size_t>(row * p.width + x)], colour))
      return true;
  }
  return false;
}

// A legend label as the SVG places it: where its baseline starts, and its length.
struct Label {
  double x = 0, y = 0;
  size_t length = 0;
};

std::optional<Label> LabelOf(const std::string& svg, const std::string& text) {
  const size_t end = svg.find(">" + text + "</text>");
  if (end == std::string::npos) return std::nullopt;
  const size_t at = svg.rfind("<text ", end);
  const auto x = After(svg, at, "x"), y = After(svg, at, "y");
  if (at == std::string::npos || !x || !y) return std::nullopt;
  return Label{*x, *y, text.size()};
}

// Whether the label's box holds the dark pixels of its letters: a line of text at the
// legend's 13-pixel size covers far more than a few.
bool LabelDrawn(const Picture& p, const Label& label) {
  constexpr uint32_t kText = 0x1a1a1a;
  int dark = 0;
  const int right = static_cast<int>(label.x + 6.0 * static_cast<double>(label.length));
  for (int y = static_cast<int>(label.y) - 11; y <= static_cast<int>(label.y) + 3; ++y) {
    for (int x = static_cast<int>(label.x); x <= right; ++x) {
      if (x >= 0 && y >= 0 && x < p.width && y < p.height &&
          Near(p.pixels[static_cast<size_t>(y * p.width + x)], kText)) {
        ++dark;
      }
    }
  }
  return dark >= 10;
}

// The size the SVG gives itself, in pixels.
std::optional<std::pair<int, int>> SizeOf(const std::string& svg) {
  const size_t at = svg.find("<svg ");
  if (at == std::string::npos) return std::nullopt;
  const auto width = After(svg, at, "width"), height = After(svg, at, "height");
  if (!width || !height) return std::nullopt;
  return std::pair{static_cast<int>(*width), static_cast<int>(*height)};
}

int RunChart(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::vector<std::string> command = {LUMVEX_CHART};
  command.insert(command.end(), args.begin(), args.end());
  Child program(command, {});
  const std::optional<int> status = program.Wait(300s);
  if (err != nullptr) *err = program.Err();
  return status.value_or(-1);
}

class Chart : public ::testing::Test {
 protected:
  Chart() {
    std::string pattern = (fs::temp_directory_path() / "lumvex-chart-XXXXXX").string();
    fFolder = mkdtemp(pattern.data());
  }
  ~Chart() override { fs::remove_all(fFolder); }

  fs::path fFolder;
};

// The processes of session `sid`, zombies included.
std::vector<pid_t> InSession(pid_t sid) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    // The command's name, in parentheses, may hold spaces and parentheses itself.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0, group = 0, session = 0;
    if (fields >> state >> parent >> group >> session && session == sid) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A program run in a session of its own, and what it left behind.
struct SessionRun {
  std::optional<int> status;  // nothing when it still ran at the time limit
  double seconds = 0;
  size_t outlived = 0;  // the session's processes still there when its first had ended
  size_t left = 0;      // those still there after the session was ended, which should be none
};

// The current environment, with HOME and the XDG folders in `home` and no runtime folder,
// so that a program that writes its settings, caches and sockets there leaves the user's
// own untouched.
std::vector<std::string> EnvironmentAt(const fs::path& home) {
  std::vector<std::string> changes{"XDG_RUNTIME_DIR"};
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    changes.push_back(std::string(name) + "=" + home.string());
  }
  return Environment(changes);
}

// Kills every process left in session `sid` and reaps them, for up to 10 s; returns how
// many remain. The test process is their subreaper, so the orphans among them are its
// children.
size_t EndSession(pid_t sid) {
  const Clock::time_point deadline = Clock::now() + 10s;
  for (;;) {
    const std::vector<pid_t> left = InSession(sid);
    if (left.empty() || Clock::now() >= deadline) return left.size();
    kill(-sid, SIGKILL);
    for (pid_t pid : left) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Runs `argv` with its home in `home` and its output in `log`, in a session of its own, for
// up to `within`; then ends what is left of the session. A browser leaves helpers (its
// zygotes, a GPU and a network process) that outlive its first process, and the test
// process is made their subreaper, so that they are its to reap and none is left to init.
// It reaps any child of the test's, so none other may run meanwhile.
SessionRun RunInSession(std::vector<std::string> argv, const fs::path& home, const fs::path& log,
                        std::chrono::seconds within) {
  SessionRun run;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> env = EnvironmentAt(home);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes,
                                  Pointers(argv).data(), Pointers(env).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed == 0) {
    while (!run.status && Clock::now() < start + within) {
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == pid) {
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.outlived = InSession(pid).size();
    run.left = EndSession(pid);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  return run;
}

// What the chart of two runs, of 10 and 20 ms frames, says a renderer must show.
class TwoRuns : public Chart {
 protected:
  void SetUp() override {
    WriteLog(fFolder / "ten.csv", 600, 10);
    WriteLog(fFolder / "twenty.csv", 300, 20);
    std::ofstream(fFolder / "twenty.json")
        << R"({"display": "x11", "server": "Xvfb", "options": {"present_mode": "fifo"}})";
    std::string err;
    ASSERT_EQ(Make("chart.svg", &err), 0) << err;
    fSvg = ReadAll(fFolder / "chart.svg");
  }

 public:
  // Charts both runs into `name` in the folder.
  int Make(const std::string& name, std::string* err) {
    return RunChart({(fFolder / "ten.csv").string(), (fFolder / "twenty.csv").string(), "--output",
                     (fFolder / name).string()},
                    err);
  }

 protected:
  std::string fSvg;
};

// The second run labelled from its results file, the first from its file name; the axes'
// units.
TEST_F(TwoRuns, LabelsEachRunAndTheAxes) {
  EXPECT_NE(fSvg.find(">ten</text>"), std::string::npos);
  EXPECT_NE(fSvg.find(">x11 (Xvfb), fifo</text>"), std::string::npos);
  for (const char* unit : {"time in the run (s)", "percentile of frames", ">ms</text>", ">P1 "}) {
    EXPECT_NE(fSvg.find(unit), std::string::npos) << unit;
  }
}

// A renderer of the chart: it makes `png` of the folder's chart.svg (of `width` x `height`
// pixels), or says what went wrong.
struct Renderer {
  const char* name;
  std::function<std::string(TwoRuns& chart, const fs::path& folder, const fs::path& png, int width,
                            int height)>
      render;
};

void PrintTo(const Renderer& renderer, std::ostream* out) { *out << renderer.name; }

class RenderedChart : public TwoRuns, public ::testing::WithParamInterface<Renderer> {};

std::string WithRsvgConvert(TwoRuns&, const fs::path& folder, const fs::path& png, int, int) {
  Child rsvg({RSVG_CONVERT, "--output", png.string(), (folder / "chart.svg").string()}, {});
  if (rsvg.Wait(60s) != std::optional<int>(0)) return "rsvg-convert failed: " + rsvg.Err();
  return "";
}

// Chromium runs as root in a container only without its sandbox, which needs user
// namespaces or a setuid helper, and without a GPU; its profile, settings and caches go to
// the test's folder. A page of an SVG document is the picture at its own size, at one
// device pixel per pixel.
std::string WithChromium(TwoRuns&, const fs::path& folder, const fs::path& png, int width,
                         int height) {
  const fs::path home = folder / "chromium";
  fs::create_directory(home);
  const SessionRun run = RunInSession(
      {CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--hide-scrollbars", "--force-device-scale-factor=1",
       "--user-data-dir=" + (home / "profile").string(), "--screenshot=" + png.string(),
       "--window-size=" + std::to_string(width) + "," + std::to_string(height),
       "file://" + (folder / "chart.svg").string()},
      home, folder / "chromium.log", 120s);
  ::testing::Test::RecordProperty("chromium_seconds", std::to_string(run.seconds));
  ::testing::Test::RecordProperty("chromium_helpers_outlived", std::to_string(run.outlived));
  if (run.left > 0) return std::to_string(run.left) + " of chromium's processes left behind";
  if (run.status != std::optional<int>(0)) {
    return (run.status ? "chromium failed: " : "chromium did not finish in 120 s: ") +
           ReadAll(folder / "chromium.log");
  }
  return "";
}

std::string WithTheToolsPng(TwoRuns& chart, const fs::path&, const fs::path& png, int, int) {
  std::string err;
  if (chart.Make(png.filename().string(), &err) != 0) return "lumvex-chart failed: " + err;
  return "";
}

const Renderer kRenderers[] = {
    {"RsvgConvert", WithRsvgConvert},
    {"Chromium", WithChromium},
    {"TheToolsPng", WithTheToolsPng},
};

// Each line lies at its run's frame time, and each label is drawn beside its colour.
TEST_P(RenderedChart, ShowsEachRunWhereItsFrameTimesPutIt) {
  const std::optional<Scale> scale = FrameTimeScale(fSvg);
  ASSERT_TRUE(scale) << fSvg.substr(0, 2000);
  const std::optional<uint32_t> first = LineColour(fSvg, 0), second = LineColour(fSvg, 1);
  ASSERT_TRUE(first && second);
  const std::optional<Label> ten = LabelOf(fSvg, "ten"), twenty = LabelOf(fSvg, "x11 (Xvfb), fifo");
  ASSERT_TRUE(ten && twenty);
  const std::optional<std::pair<int, int>> size = SizeOf(fSvg);
  ASSERT_TRUE(size);

  const fs::path png = fFolder / "rendered.png";
  const std::string failure = GetParam().render(*this, fFolder, png, size->first, size->second);
  ASSERT_EQ(failure, "");
  const Picture p = ReadPng(png);
  ASSERT_EQ(p.width, size->first);
  ASSERT_EQ(p.height, size->second);
  std::set<uint32_t> colours(p.pixels.begin(), p.pixels.end());
  EXPECT_GT(colours.size(), 8u) << "an empty picture";
  // Both runs last 6 s: a third of the way across the plot, both lines are there.
  const int x = p.width / 3;
  EXPECT_TRUE(ColourAt(p, x, scale->Y(10.25), *first));
  EXPECT_TRUE(ColourAt(p, x, scale->Y(20.5), *second));
  EXPECT_FALSE(ColourAt(p, x, scale->Y(20.5), *first));
  EXPECT_FALSE(ColourAt(p, x, scale->Y(10.25), *second));
  EXPECT_TRUE(LabelDrawn(p, *ten));
  EXPECT_TRUE(LabelDrawn(p, *twenty));
}

INSTANTIATE_TEST_SUITE_P(Renderers, RenderedChart, ::testing::ValuesIn(kRenderers),
                         [](const auto& info) { return std::string(info.param.name); });

// An hour at 280 frames a second: charted in seconds, not minutes, into a small file.
TEST_F(Chart, ChartsAMillionRowsSmall) {
  WriteLog(fFolder / "hour.csv", 1000000, 3.6);
  const Clock::time_point start = Clock::now();
  std::string err;
  ASSERT_EQ(RunChart({(fFolder / "hour.csv").string(), "--output", (fFolder / "hour.svg").string()},
                     &err),
            0)
      << err;
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  RecordProperty("seconds", std::to_string(took));
  EXPECT_LT(took, 120) << "a loose bound, for a tool that does not finish";
  EXPECT_LT(fs::file_size(fFolder / "hour.svg"), 1000000u);
  EXPECT_NE(ReadAll(fFolder / "hour.svg").find(">hour</text>"), std::string::npos);
}

}  // namespace
}  // namespace lumvex::test
