// lumvex-chart: one picture that compares runs of lumvex from their --log files: the
// frame time over each run, the time between pictures shown, and the frame-time
// distribution as a percentile curve with P1 marked.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas.h"
#include "lumvex_version.h"
#include "common/fatalsignals.h"
#include "common/outfile.h"
#include "common/stdfds.h"

namespace lumvex::chart {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;
constexpr char kHeader[] = "frame,start_ms,trace_ms,wait_ms,frame_ms,outcome,shown_ms,latency_ms";

// The picture's layout, in pixels.
constexpr int kWidth = 960, kLeft = 76, kRight = 24, kTop = 64, kPanelHeight = 230, kGap = 70;
constexpr int kPanels = 3;
constexpr int kHeight = kTop + 20 + kPanels * (kPanelHeight + kGap) - kGap + 45;
constexpr int kPlotWidth = kWidth - kLeft - kRight;

const Colour kInk{0.1, 0.1, 0.1}, kGrid{0.88, 0.88, 0.88}, kPaper{1, 1, 1};
// Colours told apart also by most colour-blind readers (Okabe and Ito's).
const Colour kRunColours[] = {{0.0, 0.447, 0.698}, {0.835, 0.369, 0.0}, {0.0, 0.620, 0.451},
                              {0.8, 0.475, 0.655}, {0.337, 0.706, 0.914}, {0.902, 0.624, 0.0},
                              {0.941, 0.894, 0.259}, {0.0, 0.0, 0.0}};

struct Run {
  std::string label;
  std::vector<double> ends;        // each frame's end, s from the window's creation
  std::vector<float> frameMs;      // its frame time
  std::vector<double> shown;       // when pictures were shown, s
  std::vector<float> sortedFrameMs;
};

std::string Usage() {
  return "usage: lumvex-chart RUN.csv [RUN.csv ...] --output FILE.svg|FILE.png\n"
         "       lumvex-chart --help | --version\n"
         "\n"
         "Draws one picture that compares runs of lumvex from the files its --log wrote:\n"
         "the frame time over each run, the time between pictures shown, and the\n"
         "frame-time distribution as a percentile curve with P1 (the 99th percentile's\n"
         "rate) marked. Each run gets a colour and a label: the display, server and\n"
         "present mode from the results file beside the log (RUN.json, from --results),\n"
         "or else the log's name. Long runs are summarised per pixel column by the\n"
         "minimum, the median and the maximum.\n"
         "\n"
         "  --output FILE  the picture: SVG for a name ending in .svg, PNG for .png\n"
         "  --help         show this text\n"
         "  --version      show the program's version\n"
         "\n"
         "Status: 0 when the picture is written, 1 when a log cannot be read or the\n"
         "picture cannot be written, 2 for a mistake on the command line.\n";
}

std::optional<double> Number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Stem(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(".csv")) name.resize(name.size() - 4);
  return name;
}

// "x11 (Xvfb), fifo" from the results beside the log; the log's name without one.
std::string Label(const std::string& path) {
  std::string results = path;
  if (results.ends_with(".csv")) results.resize(results.size() - 4);
  std::ifstream in(results + ".json");
  if (!in) return Stem(path);
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("display") || !j["display"].is_string()) return Stem(path);
  std::string label = j["display"].get<std::string>();
  if (j.contains("server") && j["server"].is_string()) {
    label += " (" + j["server"].get<std::string>() + ")";
  }
  if (j.contains("options") && j["options"].is_object() &&
      j["options"].contains("present_mode") && j["options"]["present_mode"].is_string()) {
    label += ", " + j["options"]["present_mode"].get<std::string>();
  }
  return label;
}

// A log's rows; false after one line on standard error for a file that is none.
bool ReadLog(const std::string& path, Run& run) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "lumvex-chart: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    std::fprintf(stderr, "lumvex-chart: '%s' is no lumvex log: its first line is not the header\n",
                 path.c_str());
    return false;
  }
  for (int number = 2; std::getline(in, line); ++number) {
    std::string_view fields[8];
    size_t from = 0;
    int n = 0;
    for (; n < 8; ++n) {
      const size_t comma = line.find(',', from);
      fields[n] = std::string_view(line).substr(from, comma - from);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    const auto start = Number(fields[1]), frame = Number(fields[4]);
    if (n != 7 || !start || !frame) {
      std::fprintf(stderr, "lumvex-chart: '%s' line %d is no row of a lumvex log\n", path.c_str(),
                   number);
      return false;
    }
    run.ends.push_back((*start + *frame) / 1000);
    run.frameMs.push_back(static_cast<float>(*frame));
    if (fields[5] == "shown") {
      if (const auto shown = Number(fields[6])) run.shown.push_back(*shown / 1000);
    }
  }
  if (in.bad()) {
    std::fprintf(stderr, "lumvex-chart: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  run.label = Label(path);
  run.sortedFrameMs = run.frameMs;
  std::sort(run.sortedFrameMs.begin(), run.sortedFrameMs.end());
  return true;
}

// A round step for about `count` ticks over `span`: 1, 2 or 5 times a power of ten.
double NiceStep(double span, int count) {
  const double raw = span / count;
  const double power = std::pow(10, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

std::string Tick(double value, double step) {
  char text[32];
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The value at `q` (0 ... 1) of sorted values, by nearest rank.
double Quantile(const std::vector<float>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = std::clamp<size_t>(
      static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))), 1, sorted.size());
  return sorted[rank - 1];
}

struct Panel {
  int top;
  double xMax, yMax;
  double X(double v) const { return kLeft + kPlotWidth * v / xMax; }
  double Y(double v) const { return top + kPanelHeight * (1 - std::min(v, yMax) / yMax); }
};

// The frame and its grid: y ticks in ms, x ticks as `xTick` names them.
void DrawAxes(Canvas& c, const Panel& p, const std::string& title, const std::string& xLabel,
              const std::string& yLabel, const std::vector<std::pair<double, std::string>>& xTicks) {
  c.Text({kLeft, p.top - 10.0}, title, 15, Anchor::kStart, kInk);
  const double step = NiceStep(p.yMax, 5);
  for (double v = 0; v <= p.yMax * 1.0001; v += step) {
    c.Rectangle(kLeft, p.Y(v), kPlotWidth, 1, kGrid);
    c.Text({kLeft - 6.0, p.Y(v) + 4}, Tick(v, step), 11, Anchor::kEnd, kInk);
  }
  for (const auto& [x, text] : xTicks) {
    c.Rectangle(p.X(x), p.top, 1, kPanelHeight, kGrid);
    c.Text({p.X(x), p.top + kPanelHeight + 15.0}, text, 11, Anchor::kMiddle, kInk);
  }
  c.Rectangle(kLeft, p.top, 1, kPanelHeight, kInk);
  c.Rectangle(kLeft, p.top + kPanelHeight, kPlotWidth, 1, kInk);
  c.Text({kLeft + kPlotWidth / 2.0, p.top + kPanelHeight + 32.0}, xLabel, 12, Anchor::kMiddle, kInk);
  c.Text({8, p.top + 12.0}, yLabel, 12, Anchor::kStart, kInk);
}

std::vector<std::pair<double, std::string>> TimeTicks(double seconds) {
  std::vector<std::pair<double, std::string>> ticks;
  const double step = NiceStep(seconds, 8);
  for (double v = 0; v <= seconds * 1.0001; v += step) ticks.push_back({v, Tick(v, step)});
  return ticks;
}

// Values over time, one pixel column at a time: the minimum to the maximum faintly, and
// the median as a line.
void DrawOverTime(Canvas& c, const Panel& p, const std::vector<double>& times,
                  const std::vector<float>& values, Colour colour, const std::string& role) {
  std::vector<std::vector<float>> columns(kPlotWidth);
  for (size_t i = 0; i < times.size(); ++i) {
    const auto column = static_cast<size_t>(
        std::clamp(times[i] / p.xMax * kPlotWidth, 0.0, kPlotWidth - 1.0));
    columns[column].push_back(values[i]);
  }
  std::vector<Point> median, spans;
  for (size_t x = 0; x < columns.size(); ++x) {
    std::vector<float>& column = columns[x];
    if (column.empty()) continue;
    const double px = kLeft + x + 0.5;
    const auto [low, high] = std::minmax_element(column.begin(), column.end());
    if (*high > *low) {
      spans.push_back({px, p.Y(*low)});
      spans.push_back({px, p.Y(*high)});
    }
    std::nth_element(column.begin(), column.begin() + column.size() / 2, column.end());
    median.push_back({px, p.Y(column[column.size() / 2])});
  }
  c.Spans(spans, colour, 0.35, role + "-spread");
  c.Line(median, colour, 1.5, role);
}

// Where a percentile of frames lies on the curve's axis: -log10(1 - p), so that 90, 99
// and 99.9 are as far apart as 0 and 90.
double Nines(double percentile) { return -std::log10(1 - percentile / 100); }

int Draw(const std::vector<Run>& runs, const std::string& path) {
  const bool png = path.ends_with(".png");
  const std::unique_ptr<Canvas> canvas = png ? PngCanvas(kWidth, kHeight) : SvgCanvas(kWidth, kHeight);
  Canvas& c = *canvas;
  c.Rectangle(0, 0, kWidth, kHeight, kPaper);

  double seconds = 0, frameTop = 0, shownTop = 0;
  size_t mostFrames = 0;
  std::vector<std::vector<double>> intervalTimes(runs.size());
  std::vector<std::vector<float>> intervals(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    if (!run.ends.empty()) seconds = std::max(seconds, run.ends.back());
    mostFrames = std::max(mostFrames, run.frameMs.size());
    // A scale that long stalls reach the top of, rather than one that flattens the rest.
    frameTop = std::max(frameTop, std::min(static_cast<double>(run.sortedFrameMs.empty() ? 0 : run.sortedFrameMs.back()),
                                           2 * Quantile(run.sortedFrameMs, 0.999)));
    for (size_t i = 1; i < run.shown.size(); ++i) {
      intervalTimes[r].push_back(run.shown[i]);
      intervals[r].push_back(static_cast<float>((run.shown[i] - run.shown[i - 1]) * 1000));
    }
    std::vector<float> sorted = intervals[r];
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) shownTop = std::max(shownTop, std::min<double>(sorted.back(), 2 * Quantile(sorted, 0.999)));
  }
  seconds = std::max(seconds, 1e-3);
  const auto top = [](double v) { v = std::max(v, 1e-3) * 1.1; return std::ceil(v / NiceStep(v, 5)) * NiceStep(v, 5); };

  // The legend.
  double x = kLeft;
  for (size_t r = 0; r < runs.size(); ++r) {
    const Colour colour = kRunColours[r % std::size(kRunColours)];
    c.Rectangle(x, 20, 14, 14, colour);
    c.Text({x + 20, 32}, runs[r].label, 13, Anchor::kStart, kInk);
    x += 40 + 7.5 * static_cast<double>(runs[r].label.size());
  }

  const Panel frames{kTop + 20, seconds, top(frameTop)};
  DrawAxes(c, frames, "Frame time over the run", "time in the run (s)", "ms", TimeTicks(seconds));
  c.Panel("frame-time", frames.Y(0), frames.Y(frames.yMax), 0, frames.yMax);
  const Panel shown{frames.top + kPanelHeight + kGap, seconds, top(shownTop)};
  DrawAxes(c, shown, "Time between pictures shown", "time in the run (s)", "ms", TimeTicks(seconds));
  c.Panel("shown-interval", shown.Y(0), shown.Y(shown.yMax), 0, shown.yMax);

  const double nines = std::clamp(std::log10(std::max<double>(mostFrames, 10)), 1.0, 4.0);
  std::vector<std::pair<double, std::string>> percentTicks;
  for (const auto& [p, text] : std::vector<std::pair<double, std::string>>{
           {0, "0"}, {50, "50"}, {90, "90"}, {99, "99"}, {99.9, "99.9"}, {99.99, "99.99"}}) {
    if (Nines(p) <= nines + 1e-9) percentTicks.push_back({Nines(p), text});
  }
  const Panel curve{shown.top + kPanelHeight + kGap, nines, top(frameTop)};
  DrawAxes(c, curve, "Frame-time distribution, P1 marked", "percentile of frames", "ms",
           percentTicks);
  c.Panel("percentiles", curve.Y(0), curve.Y(curve.yMax), 0, curve.yMax);

  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    const Colour colour = kRunColours[r % std::size(kRunColours)];
    const std::string role = "run" + std::to_string(r);
    DrawOverTime(c, frames, run.ends, run.frameMs, colour, role + " frame-time");
    DrawOverTime(c, shown, intervalTimes[r], intervals[r], colour, role + " shown-interval");
    std::vector<Point> points;
    for (int col = 0; col <= kPlotWidth; ++col) {
      const double at = nines * col / kPlotWidth;
      points.push_back({curve.X(at), curve.Y(Quantile(run.sortedFrameMs, 1 - std::pow(10, -at)))});
    }
    if (!run.sortedFrameMs.empty()) c.Line(points, colour, 1.5, role + " percentiles");
    const double p99 = Quantile(run.sortedFrameMs, 0.99);
    if (p99 > 0 && nines >= 2) {
      const Point mark{curve.X(2), curve.Y(p99)};
      c.Dot(mark, 4, colour);
      char text[48];
      std::snprintf(text, sizeof text, "P1 %.1f fps", 1000 / p99);
      c.Text({mark.x - 8, mark.y - 6 - 14.0 * static_cast<double>(r)}, text, 11, Anchor::kEnd, colour);
    }
  }

  const std::string bytes = c.Finish();
  Output out;
  // A pipe's reader gets the patience that lumvex's log gets: one that takes nothing for a
  // second fails the chart, never holds it.
  out.SetPatience(std::chrono::milliseconds(1000));
  if (!out.Open(path) || !out.Write(bytes.data(), bytes.size()) || !out.Commit()) return kFailure;
  return 0;
}

int Print(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  std::fprintf(stderr, "lumvex-chart: cannot write to standard output: %s\n", std::strerror(errno));
  return kFailure;
}

int Mistake(const std::string& what) {
  std::fprintf(stderr, "lumvex-chart: %s (try --help)\n", what.c_str());
  return kUsageError;
}

}  // namespace
}  // namespace lumvex::chart

int main(int argc, char** argv) {
  using namespace lumvex::chart;
  lumvex::TakeClosedStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  lumvex::RemoveTemporaryFilesOnSignals();
  std::vector<std::string> logs;
  std::optional<std::string> output;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || !arg.starts_with("-") || arg == "-") {
      logs.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "--help" || arg == "-h") {
      return Print(Usage());
    } else if (arg == "--version") {
      return Print("lumvex-chart " LUMVEX_VERSION "\n");
    } else if (arg == "--output" || arg.starts_with("--output=")) {
      if (output) return Mistake("--output is given twice");
      if (arg == "--output" && i + 1 >= argc) return Mistake("--output needs a value");
      output = arg == "--output" ? argv[++i] : arg.substr(9);
    } else {
      return Mistake("unknown option '" + arg + "'");
    }
  }
  if (!output) return Mistake("--output FILE.svg or FILE.png is needed");
  if (!output->ends_with(".svg") && !output->ends_with(".png")) {
    return Mistake("--output must name a .svg or .png file, not '" + *output + "'");
  }
  if (logs.empty()) return Mistake("no log to chart");
  std::vector<Run> runs(logs.size());
  for (size_t i = 0; i < logs.size(); ++i) {
    if (!ReadLog(logs[i], runs[i])) return kFailure;
  }
  return Draw(runs, *output);
}
