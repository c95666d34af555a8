#include "draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "canvas.h"
#include "scale.h"
#include "text.h"

namespace lumvex::chart {
namespace {

// The picture's layout, in pixels.
constexpr int kWidth = 960, kLeft = 76, kRight = 24, kPanelHeight = 230, kGap = 70;
constexpr int kPlotWidth = kWidth - kLeft - kRight;

constexpr Colour Rgb(unsigned hex) {
  return {(hex >> 16 & 0xff) / 255.0, (hex >> 8 & 0xff) / 255.0, (hex & 0xff) / 255.0};
}

const Colour kInk{0.1, 0.1, 0.1}, kMuted = Rgb(0x555555), kGrid{0.88, 0.88, 0.88},
    kBand = Rgb(0xf3f3f3), kPaper{1, 1, 1};

// Each run's colour and dash. The colours are Okabe and Ito's and Paul Tol's, told apart by
// most colour-blind readers, those too light for thin lines on white darkened to a contrast
// of at least 3:1; the dashes tell apart the colours that remain alike.
struct Style {
  Colour colour;
  std::vector<double> dash;
};
const Style kStyles[kMostRuns] = {
    {Rgb(0x0072b2), {}},                    // blue, solid
    {Rgb(0xd55e00), {7, 3}},                // vermilion
    {Rgb(0x009e73), {2, 2}},                // bluish green
    {Rgb(0xb8528e), {9, 3, 2, 3}},          // reddish purple
    {Rgb(0x000000), {12, 4}},               // black
    {Rgb(0x8c6d00), {4, 4}},                // dark yellow
    {Rgb(0x332288), {1.5, 3}},              // indigo
    {Rgb(0x882255), {8, 2, 2, 2, 2, 2}},    // wine
    {Rgb(0x117733), {14, 4}},               // green
    {Rgb(0x2a8276), {3, 6}},                // teal
    {Rgb(0x76761e), {10, 3, 4, 3}},         // olive
    {Rgb(0xaa4499), {6, 2, 1.5, 2}},        // purple
};

// The table at the picture's top: where its columns' right edges are, and the label's room.
constexpr double kSwatchX = 16, kLabelX = 50;
constexpr size_t kLabelCharacters = 40, kLabelLines = 3;
constexpr double kFigureRight[] = {404, 474, 530, 590, 656, 732, 830, 936};
static_assert(std::size(kFigureRight) == std::size(kFigures));
constexpr double kRowLine = 15, kNoteCharacters = 150;

struct Panel {
  double top, xMax;
  YScale y;
  double X(double v) const { return kLeft + kPlotWidth * std::clamp(v / xMax, 0.0, 1.0); }
  double Y(double v) const { return top + kPanelHeight * (1 - y.Fraction(v)); }
};

// `text` in lines of at most `width` characters, broken after a space where one is near;
// at most `most` lines, the last cut short with an ellipsis.
std::vector<std::string> Wrapped(const std::string& text, size_t width, size_t most) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size() && lines.size() < most) {
    // The byte after `width` characters, or the text's end.
    size_t end = from, count = 0;
    while (end < text.size() && count < width) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      ++count;
    }
    if (end < text.size()) {
      const size_t space = text.rfind(' ', end);
      if (space != std::string::npos && space > from && end - space < width / 2) end = space + 1;
    }
    lines.push_back(text.substr(from, end - from));
    from = end;
  }
  if (from < text.size()) lines.back() += "\xE2\x80\xA6";
  return lines;
}

std::string Figure(const Summary& s, const chart::Figure& f) {
  if (s.frames == 0 && f.value != &Summary::frames) return "\xE2\x80\x93";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", f.decimals, s.*f.value);
  return text;
}

// A run's colour and dash, drawn across the swatch's width at `y`.
void Swatch(Canvas& c, double y, const Style& style, const std::string& role) {
  c.Lines({{{kSwatchX, y}, {kSwatchX + 26, y}}}, {style.colour, 2.5, style.dash}, role);
}

// The table of runs and their figures; returns the y below it.
double DrawTable(Canvas& c, const std::vector<Charted>& runs) {
  double y = 24;
  c.Text({kLabelX, y}, "run", 11, Anchor::kStart, kMuted);
  for (size_t f = 0; f < std::size(kFigures); ++f) {
    c.Text({kFigureRight[f], y}, kFigures[f].heading, 11, Anchor::kEnd, kMuted);
  }
  y += 4;
  c.Rectangle(kSwatchX, y, kWidth - 2 * kSwatchX, 1, kGrid);
  y += kRowLine;
  for (size_t r = 0; r < runs.size(); ++r) {
    const Charted& run = runs[r];
    std::string label = run.run->label;
    if (run.summary.frames == 0) label += " (no frames)";
    const std::vector<std::string> lines = Wrapped(label, kLabelCharacters, kLabelLines);
    Swatch(c, y - 4, kStyles[r], "run" + std::to_string(r) + " swatch");
    for (size_t l = 0; l < lines.size(); ++l) {
      c.Text({kLabelX, y + kRowLine * static_cast<double>(l)}, lines[l], 12, Anchor::kStart, kInk);
    }
    for (size_t f = 0; f < std::size(kFigures); ++f) {
      c.Text({kFigureRight[f], y}, Figure(run.summary, kFigures[f]), 12, Anchor::kEnd, kInk);
    }
    y += kRowLine * static_cast<double>(lines.size()) + 3;
  }
  y += 2;
  for (const std::string& line : Wrapped(FiguresDefined(), kNoteCharacters, 3)) {
    c.Text({kSwatchX, y}, line, 10.5, Anchor::kStart, kMuted);
    y += 13;
  }
  return y;
}

// The frame and its grid: y ticks in ms, with the log part shaded; x ticks as given.
void DrawAxes(Canvas& c, const Panel& p, const std::string& title, const std::string& xLabel,
              const std::vector<std::pair<double, std::string>>& xTicks) {
  c.Text({kLeft, p.top - 10.0}, title, 15, Anchor::kStart, kInk);
  if (p.y.Broken()) {
    const double split = p.Y(p.y.linearTop);
    c.Rectangle(kLeft, p.top, kPlotWidth, split - p.top, kBand);
    c.Text({kLeft + kPlotWidth, p.top - 10.0},
           "shaded: log scale above " + Tick(p.y.linearTop, NiceStep(p.y.linearTop, 5)) + " ms", 11,
           Anchor::kEnd, kMuted);
  }
  for (const auto& [v, text] : YTicks(p.y, kPanelHeight)) {
    c.Rectangle(kLeft, p.Y(v), kPlotWidth, 1, kGrid);
    c.Text({kLeft - 6.0, p.Y(v) + 4}, text, 11, Anchor::kEnd, kInk);
  }
  for (const auto& [x, text] : xTicks) {
    c.Rectangle(p.X(x), p.top, 1, kPanelHeight, kGrid);
    c.Text({p.X(x), p.top + kPanelHeight + 15.0}, text, 11, Anchor::kMiddle, kInk);
  }
  c.Rectangle(kLeft, p.top, 1, kPanelHeight, kInk);
  c.Rectangle(kLeft, p.top + kPanelHeight, kPlotWidth, 1, kInk);
  c.Text({kLeft + kPlotWidth / 2.0, p.top + kPanelHeight + 32.0}, xLabel, 12, Anchor::kMiddle,
         kInk);
  c.Text({8, p.top + 12.0}, "ms", 12, Anchor::kStart, kInk);
}

void Describe(Canvas& c, const std::string& name, const Panel& p) {
  c.Panel(name, {{"y0", p.Y(0)},
                 {"y1", p.Y(p.y.linearTop)},
                 {"v0", 0},
                 {"v1", p.y.linearTop},
                 {"ymax", p.Y(p.y.top)},
                 {"vmax", p.y.top}});
}

std::vector<std::pair<double, std::string>> TimeTicks(double seconds) {
  std::vector<std::pair<double, std::string>> ticks;
  const double step = NiceStep(seconds, 8);
  for (int k = 0; k <= 20 && k * step <= seconds * (1 + 1e-9); ++k) {
    ticks.push_back({k * step, Tick(k * step, step)});
  }
  return ticks;
}

// Values that each hold for a stretch of time: a frame time from the frame's start to its
// end, or the time from one picture to the next.
struct Stretches {
  std::vector<double> ends;  // s
  std::vector<double> values;
  const std::vector<double>* starts = nullptr;  // s; or else each starts where the one before ends
  double first = 0;

  double Start(size_t i) const {
    if (starts != nullptr) return (*starts)[i];
    return i == 0 ? first : ends[i - 1];
  }
};

// The median of values, which it reorders: for an even count, the lower of the middle two,
// so that the line only ever shows a value that some frame had (a column half in a stall
// shows a step, never a value between).
double Median(std::vector<double>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Values over time, one pixel column at a time: the minimum to the maximum faintly, the
// median as a line, and where a value is a stutter (past kStutterFactor times `median`),
// the column's longest as a spike from the line. A value that lasts a column or more is
// drawn over every column it lasts, as a step, never as a ramp from the columns beside it.
void DrawOverTime(Canvas& c, const Panel& p, const Stretches& s, double median, const Style& style,
                  const std::string& role) {
  std::vector<std::vector<double>> columns(kPlotWidth);
  const double perSecond = kPlotWidth / p.xMax;
  const auto column = [&](double t) {
    return static_cast<size_t>(std::clamp(t * perSecond, 0.0, kPlotWidth - 1.0));
  };
  for (size_t i = 0; i < s.ends.size(); ++i) {
    const double start = s.Start(i);
    const size_t last = column(s.ends[i]);
    const size_t first = (s.ends[i] - start) * perSecond >= 1 ? column(start) : last;
    for (size_t x = first; x <= last; ++x) columns[x].push_back(s.values[i]);
  }
  std::vector<std::vector<Point>> lines;
  std::vector<Point> spread, spikes;
  bool open = false;
  for (size_t x = 0; x < columns.size(); ++x) {
    std::vector<double>& values = columns[x];
    if (values.empty()) {
      open = false;
      continue;
    }
    const double left = kLeft + static_cast<double>(x), right = left + 1;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double lowest = *low, highest = *high;
    const double middle = Median(values);
    if (highest > lowest) {
      spread.push_back({left + 0.5, p.Y(lowest)});
      spread.push_back({left + 0.5, p.Y(highest)});
    }
    if (highest > kStutterFactor * median && highest > middle) {
      spikes.push_back({left + 0.5, p.Y(middle)});
      spikes.push_back({left + 0.5, p.Y(highest)});
    }
    if (!open) lines.emplace_back();
    open = true;
    lines.back().push_back({left, p.Y(middle)});
    lines.back().push_back({right, p.Y(middle)});
  }
  c.Spans(spread, {style.colour, 1, {}, 0.35}, role + "-spread");
  c.Spans(spikes, {style.colour, 1.5}, role + "-spikes");
  c.Lines(lines, {style.colour, 1.5, style.dash}, role);
}

// Where a percentile of frames lies on the distribution's axis: -log10(1 - p), so that 90,
// 99 and 99.9 are as far apart as 0 and 90.
double Nines(double percentile) { return -std::log10(1 - percentile / 100); }

// The axis of percentiles: 0, 90, 99, 99.9 ... as far as the longest run's frames reach,
// and half a step past that, the 100th percentile, where every curve ends at its longest.
std::vector<std::pair<double, std::string>> PercentTicks(double end) {
  std::vector<std::pair<double, std::string>> ticks{{0, "0"}};
  for (int k = 1; k + 0.5 <= end + 1e-9; ++k) {
    ticks.push_back({k, k == 1 ? "90" : k == 2 ? "99" : "99." + std::string(k - 2, '9')});
  }
  ticks.push_back({end, "100"});
  return ticks;
}

void DrawDistribution(Canvas& c, const Panel& p, const Charted& run, const Style& style,
                      const std::string& role) {
  const std::vector<double>& sorted = run.sortedMs;
  if (sorted.empty()) return;
  std::vector<Point> points;
  for (int col = 0; col <= kPlotWidth; ++col) {
    const double at = p.xMax * col / kPlotWidth;
    points.push_back({p.X(at), p.Y(AtQuantile(sorted, 1 - std::pow(10, -at)))});
  }
  c.Lines({points}, {style.colour, 1.75, style.dash}, role);
  if (p.xMax >= Nines(99)) c.Dot({p.X(Nines(99)), p.Y(AtQuantile(sorted, 0.99))}, 3.5, style.colour);
  c.Dot({p.X(p.xMax), p.Y(sorted.back())}, 3.5, style.colour);
}

}  // namespace

std::string Draw(const std::vector<Charted>& runs, bool png) {
  // The table first, on a canvas of its own, for its height.
  const double tableBottom = [&] {
    const std::unique_ptr<Canvas> scratch = SvgCanvas(kWidth, 1);
    return DrawTable(*scratch, runs);
  }();
  const double panelsTop = tableBottom + 34;
  const int height = static_cast<int>(std::ceil(panelsTop)) + 3 * kPanelHeight + 2 * kGap + 45;
  const std::unique_ptr<Canvas> canvas = png ? PngCanvas(kWidth, height) : SvgCanvas(kWidth, height);
  Canvas& c = *canvas;
  c.Rectangle(0, 0, kWidth, height, kPaper);
  DrawTable(c, runs);

  double seconds = 1e-3;
  size_t mostFrames = 1;
  std::vector<Stretches> frames(runs.size()), shown(runs.size());
  std::vector<std::vector<double>> intervalsSorted(runs.size());
  std::vector<const std::vector<double>*> frameSets, shownSets;
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = *runs[r].run;
    mostFrames = std::max(mostFrames, run.frameMs.size());
    frames[r].starts = &run.starts;
    frames[r].values = run.frameMs;
    for (size_t i = 0; i < run.starts.size(); ++i) {
      frames[r].ends.push_back(run.starts[i] + run.frameMs[i] / 1000);
      seconds = std::max(seconds, frames[r].ends.back());
    }
    if (!run.shown.empty()) {
      shown[r].first = run.shown[0];
      seconds = std::max(seconds, run.shown.back());
    }
    for (size_t i = 1; i < run.shown.size(); ++i) {
      shown[r].ends.push_back(run.shown[i]);
      shown[r].values.push_back((run.shown[i] - run.shown[i - 1]) * 1000);
    }
    intervalsSorted[r] = shown[r].values;
    std::sort(intervalsSorted[r].begin(), intervalsSorted[r].end());
    frameSets.push_back(&runs[r].sortedMs);
    shownSets.push_back(&intervalsSorted[r]);
  }

  const Panel framePanel{panelsTop, seconds, YScale::Of(frameSets)};
  DrawAxes(c, framePanel, "Frame time over the run", "time in the run (s)", TimeTicks(seconds));
  Describe(c, "frame-time", framePanel);
  const Panel shownPanel{framePanel.top + kPanelHeight + kGap, seconds, YScale::Of(shownSets)};
  DrawAxes(c, shownPanel, "Time between pictures shown", "time in the run (s)",
           TimeTicks(seconds));
  Describe(c, "shown-interval", shownPanel);
  const double nines = std::log10(static_cast<double>(mostFrames)) + 0.5;
  const Panel curvePanel{shownPanel.top + kPanelHeight + kGap, nines, framePanel.y};
  DrawAxes(c, curvePanel, "Frame-time distribution to the longest frame, P1 marked",
           "percentile of frames", PercentTicks(nines));
  Describe(c, "percentiles", curvePanel);

  for (size_t r = 0; r < runs.size(); ++r) {
    const std::string role = "run" + std::to_string(r);
    DrawOverTime(c, framePanel, frames[r], runs[r].summary.medianMs, kStyles[r],
                 role + " frame-time");
    DrawOverTime(c, shownPanel, shown[r], AtQuantile(intervalsSorted[r], 0.5), kStyles[r],
                 role + " shown-interval");
    DrawDistribution(c, curvePanel, runs[r], kStyles[r], role + " percentiles");
  }
  return c.Finish();
}

}  // namespace lumvex::chart
