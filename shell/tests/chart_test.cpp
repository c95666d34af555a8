// lumvex-chart's pictures as real renderers show them: rsvg-convert and a headless
// chromium for the SVG, and the tool's own PNG; each run's line where its frame times put
// it, both labels, and a run of an hour (a million rows) charted small; its stalls on the
// scale and drawn over their time, and a dozen runs told apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "chartrun.h"
#include "common/framelogformat.h"
#include "xserver.h"

namespace lumvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;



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

// What the SVG says of a panel's scale: linear from v0 at row y0 to v1 at y1, and where the
// longest value lies past it, on a log scale from there to vmax at ymax.
struct Scale {
  double y0, y1, v0, v1, ymax, vmax;
  double Y(double v) const { return y0 + (y1 - y0) * (v - v0) / (v1 - v0); }
  double Value(double y) const {
    if (y >= y1 - 1e-6 || vmax <= v1) return v0 + (v1 - v0) * (y - y0) / (y1 - y0);
    return v1 * std::pow(vmax / v1, (y - y1) / (ymax - y1));
  }
};

// The number in `text` after `key` and its opening quote.
std::optional<double> After(const std::string& text, size_t from, const std::string& key) {
  const size_t at = text.find(key + "=\"", from);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size() + 2));
}

std::optional<Scale> PanelScale(const std::string& svg, const std::string& name) {
  const size_t at = svg.find("data-name=\"" + name + "\"");
  if (at == std::string::npos) return std::nullopt;
  Scale s{};
  for (const auto& [key, value] : {std::pair{"data-y0", &s.y0}, {"data-y1", &s.y1},
                                   {"data-v0", &s.v0}, {"data-v1", &s.v1},
                                   {"data-ymax", &s.ymax}, {"data-vmax", &s.vmax}}) {
    const std::optional<double> v = After(svg, at, key);
    if (!v) return std::nullopt;
    *value = *v;
  }
  return s;
}

std::optional<Scale> FrameTimeScale(const std::string& svg) { return PanelScale(svg, "frame-time"); }

struct Point {
  double x, y;
};

// The points of the path of class `role` (M, L, H and V steps), in order.
std::vector<Point> PathPoints(const std::string& svg, const std::string& role) {
  std::vector<Point> points;
  const size_t at = svg.find("class=\"" + role + "\"");
  if (at == std::string::npos) return points;
  const size_t d = svg.find(" d=\"", at) + 4, end = svg.find('"', d);
  std::istringstream in(svg.substr(d, end - d));
  char step = 0;
  double x = 0, y = 0;
  while (in >> std::ws && in.peek() != EOF) {
    if (std::isalpha(in.peek())) step = static_cast<char>(in.get());
    if (step == 'V') {
      in >> y;
    } else if (step == 'H') {
      in >> x;
    } else {
      in >> x >> y;
    }
    if (!in) break;
    points.push_back({x, y});
  }
  return points;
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

// Whether a pixel of `colour` lies in columns `x` to x + 10 (a dashed line's gap is
// shorter), from 2 rows above `top` to 2 below `bottom`.
bool ColourAt(const Picture& p, int x, double top, double bottom, uint32_t colour) {
  for (int column = x; column <= x + 10 && column < p.width; ++column) {
    for (int row = static_cast<int>(std::lround(top)) - 2; row <= std::lround(bottom) + 2; ++row) {
      if (row >= 0 && row < p.height &&
          Near(p.pixels[static_cast<size_t>(row * p.width + column)], colour))
        return true;
    }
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
    ASSERT_EQ(NotXml(fFolder / "chart.svg"), "");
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
  for (const char* unit : {"time in the run (s)", "percentile of frames", ">ms</text>", ">P1</text>",
                           ">1% low</text>", ">longest ms</text>", "p1_fps", "low_1_fps"}) {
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
  // Both runs last 6 s: a third of the way across the plot, both lines are there, each
  // between its run's two frame times (10 and 10.5 ms, 20 and 21).
  const int x = p.width / 3;
  EXPECT_TRUE(ColourAt(p, x, scale->Y(10.5), scale->Y(10), *first));
  EXPECT_TRUE(ColourAt(p, x, scale->Y(21), scale->Y(20), *second));
  EXPECT_FALSE(ColourAt(p, x, scale->Y(21), scale->Y(20), *first));
  EXPECT_FALSE(ColourAt(p, x, scale->Y(10.5), scale->Y(10), *second));
  EXPECT_TRUE(LabelDrawn(p, *ten));
  EXPECT_TRUE(LabelDrawn(p, *twenty));
}

INSTANTIATE_TEST_SUITE_P(Renderers, RenderedChart, ::testing::ValuesIn(kRenderers),
                         [](const auto& info) { return std::string(info.param.name); });

// An hour at 850 frames a second, with five stalls of 300 ms: charted in seconds, not
// minutes, into a small file, each stall a spike that reaches its time on the scale.
TEST_F(Chart, ChartsAMillionRowsSmallWithEveryStall) {
  std::map<int, double> stalls;
  for (int k = 1; k <= 5; ++k) stalls[k * 160000] = 300;
  WriteLog(fFolder / "hour.csv", 1000000, 1.15, stalls);
  const Clock::time_point start = Clock::now();
  std::string err, out;
  ASSERT_EQ(RunChart({(fFolder / "hour.csv").string(), "--output", (fFolder / "hour.svg").string()},
                     &err, &out),
            0)
      << err;
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  RecordProperty("seconds", std::to_string(took));
  EXPECT_LT(took, 120) << "a loose bound, for a tool that does not finish";
  EXPECT_LT(fs::file_size(fFolder / "hour.svg"), 1000000u);
  const std::string svg = ReadAll(fFolder / "hour.svg");
  EXPECT_NE(svg.find(">hour</text>"), std::string::npos);
  for (const char* panel : {"frame-time", "shown-interval"}) {
    const std::optional<Scale> scale = PanelScale(svg, panel);
    ASSERT_TRUE(scale) << panel;
    const std::vector<Point> spikes = PathPoints(svg, "run0 " + std::string(panel) + "-spikes");
    ASSERT_EQ(spikes.size(), 10u) << panel;
    for (size_t i = 1; i < spikes.size(); i += 2) {
      EXPECT_NEAR(scale->Value(spikes[i].y), 300, 6) << panel;
    }
  }
  const std::map<std::string, std::string> figures = FiguresOf(out, "hour");
  EXPECT_EQ(figures.at("frames"), "1000000") << out;
  EXPECT_EQ(figures.at("max_ms"), "300.000") << out;
  EXPECT_EQ(figures.at("stutters"), "5") << out;
}

// One frame of 500 ms among frames of 10: in both time panels it is drawn at its time over
// the half second it lasts, with nothing that ramps up to it, and the distribution ends at
// it.
TEST_F(Chart, DrawsAStallOverTheTimeItLasts) {
  WriteLog(fFolder / "stall.csv", 600, 10, {{300, 500}});
  ASSERT_EQ(RunChart({(fFolder / "stall.csv").string(), "--output", (fFolder / "c.svg").string()}),
            0);
  const std::string svg = ReadAll(fFolder / "c.svg");
  for (const char* panel : {"frame-time", "shown-interval"}) {
    const std::optional<Scale> scale = PanelScale(svg, panel);
    ASSERT_TRUE(scale) << panel;
    EXPECT_GE(scale->vmax, 500) << panel;
    int atStall = 0, between = 0;
    for (const Point& p : PathPoints(svg, "run0 " + std::string(panel))) {
      const double v = scale->Value(p.y);
      atStall += std::abs(v - 500) < 10;
      between += v > 30 && v < 450;
    }
    // 500 ms of a 6.5 s run over the plot's 860 columns, two points a column.
    EXPECT_GE(atStall, 2 * 60) << panel;
    EXPECT_EQ(between, 0) << panel;
  }
  const std::optional<Scale> curve = PanelScale(svg, "percentiles");
  ASSERT_TRUE(curve);
  const std::vector<Point> points = PathPoints(svg, "run0 percentiles");
  ASSERT_FALSE(points.empty());
  EXPECT_NEAR(curve->Value(points.back().y), 500, 5);
  EXPECT_NE(svg.find(">100</text>"), std::string::npos);
  EXPECT_NE(svg.find(">500.0</text>"), std::string::npos) << "the longest frame's tick";
}

// Twelve runs, each of its own colour and dash; labels too long for the table wrapped in it.
TEST_F(Chart, TellsTwelveRunsApart) {
  std::vector<std::string> args;
  const std::string longServer = "a compositor with a long name of its own, version 12.3.4";
  for (int r = 0; r < 12; ++r) {
    std::string name = "r";
    name += std::to_string(r);
    const fs::path log = fFolder / (name + ".csv");
    WriteLog(log, 300, 5 + r);
    if (r % 2 == 1) {
      std::ofstream(fFolder / (name + ".json"))
          << R"({"display": "wayland", "server": ")" << longServer << R"("})";
    }
    args.push_back(log.string());
  }
  args.insert(args.end(), {"--output", (fFolder / "c.svg").string()});
  std::string err;
  ASSERT_EQ(RunChart(args, &err), 0) << err;
  const std::string svg = ReadAll(fFolder / "c.svg");
  std::set<std::string> styles;
  for (int r = 0; r < 12; ++r) {
    const std::string start = "class=\"run" + std::to_string(r) + " frame-time\" fill=\"none\" ";
    const size_t at = svg.find(start);
    ASSERT_NE(at, std::string::npos) << r;
    const std::string stroke = svg.substr(at + start.size(), svg.find(" d=\"", at) - at - start.size());
    styles.insert(stroke.substr(0, stroke.find(" stroke-width"))) ;
    styles.insert(stroke);
  }
  EXPECT_EQ(styles.size(), 24u) << "12 colours, and 12 colours with their dashes";
  const std::optional<std::pair<int, int>> size = SizeOf(svg);
  ASSERT_TRUE(size);
  Child rsvg({RSVG_CONVERT, "--output", (fFolder / "c.png").string(), (fFolder / "c.svg").string()}, {});
  ASSERT_EQ(rsvg.Wait(60s), std::optional<int>(0)) << rsvg.Err();
  const Picture p = ReadPng(fFolder / "c.png");
  for (int r = 0; r < 12; r += 2) {
    const std::optional<Label> label = LabelOf(svg, std::string("r") += std::to_string(r));
    ASSERT_TRUE(label) << r;
    EXPECT_TRUE(LabelDrawn(p, *label)) << r;
  }
  // The long labels' words are all there, on lines that leave the figures their room.
  const std::string longLabel = "wayland (" + longServer + ")";
  size_t found = 0;
  std::string joined;
  for (size_t at = svg.find("<text x=\"50.0\""); at != std::string::npos;
       at = svg.find("<text x=\"50.0\"", at + 1)) {
    const size_t from = svg.find('>', at) + 1;
    const std::string text = svg.substr(from, svg.find("</text>", from) - from);
    EXPECT_LE(text.size(), 40u) << text;
    joined += text;
    if (joined.find(longLabel) != std::string::npos) {
      ++found;
      joined.clear();
    }
  }
  EXPECT_EQ(found, 6u) << svg.substr(0, 3000);
}

}  // namespace
}  // namespace lumvex::test
