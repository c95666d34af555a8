// lumvex-chart's pictures as real renderers show them: rsvg-convert for the SVG, and the
// tool's own PNG; each run's line where its frame times put it, both labels, and a run of
// an hour (a million rows) charted small.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    std::snprintf(row, sizeof row, "%d,%.3f,%.3f,0.000,%.3f,shown,%.3f,5.000\n", f, start,
                  frame, frame, start + frame + 5);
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
  const std::string start = "class=\"run" + std::to_string(run) + " frame-time\" fill=\"none\" stroke=\"#";
  const size_t at = svg.find(start);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(svg.substr(at + start.size(), 6), nullptr, 16));
}

bool Near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 40)
      return false;
  }
  return true;
}

// Whether a pixel of `colour` lies within 2 rows of `y` in column `x`.
bool ColourAt(const Picture& p, int x, double y, uint32_t colour) {
  for (int row = static_cast<int>(std::lround(y)) - 2; row <= std::lround(y) + 2; ++row) {
    if (row >= 0 && row < p.height && Near(p.pixels[static_cast<size_t>(row * p.width + x)], colour))
      return true;
  }
  return false;
}

class Chart : public ::testing::Test {
 protected:
  Chart() {
    std::string pattern = (fs::temp_directory_path() / "lumvex-chart-XXXXXX").string();
    fFolder = mkdtemp(pattern.data());
  }
  ~Chart() override { fs::remove_all(fFolder); }

  int Run(const std::vector<std::string>& args, std::string* err = nullptr) {
    std::vector<std::string> command = {LUMVEX_CHART};
    command.insert(command.end(), args.begin(), args.end());
    Child program(command, {});
    const std::optional<int> status = program.Wait(300s);
    if (err != nullptr) *err = program.Err();
    return status.value_or(-1);
  }

  fs::path fFolder;
};

// Two runs, of 10 and 20 ms frames, the second labelled from its results file: each line
// lies at its frame time, in the SVG as rsvg-convert renders it and in the PNG.
TEST_F(Chart, ShowsEachRunWhereItsFrameTimesPutIt) {
  WriteLog(fFolder / "ten.csv", 600, 10);
  WriteLog(fFolder / "twenty.csv", 300, 20);
  std::ofstream(fFolder / "twenty.json")
      << R"({"display": "x11", "server": "Xvfb", "options": {"present_mode": "fifo"}})";
  std::string err;
  ASSERT_EQ(Run({(fFolder / "ten.csv").string(), (fFolder / "twenty.csv").string(), "--output",
                 (fFolder / "chart.svg").string()},
                &err),
            0)
      << err;
  ASSERT_EQ(Run({(fFolder / "ten.csv").string(), (fFolder / "twenty.csv").string(), "--output",
                 (fFolder / "chart.png").string()},
                &err),
            0)
      << err;
  const std::string svg = ReadAll(fFolder / "chart.svg");
  EXPECT_NE(svg.find(">ten</text>"), std::string::npos);
  EXPECT_NE(svg.find(">x11 (Xvfb), fifo</text>"), std::string::npos);
  for (const char* unit : {"time in the run (s)", "percentile of frames", ">ms</text>", ">P1 "}) {
    EXPECT_NE(svg.find(unit), std::string::npos) << unit;
  }
  const std::optional<Scale> scale = FrameTimeScale(svg);
  ASSERT_TRUE(scale) << svg.substr(0, 2000);
  const std::optional<uint32_t> first = LineColour(svg, 0), second = LineColour(svg, 1);
  ASSERT_TRUE(first && second);

  const fs::path rendered = fFolder / "rendered.png";
  Child rsvg({RSVG_CONVERT, "--output", rendered.string(), (fFolder / "chart.svg").string()}, {});
  ASSERT_EQ(rsvg.Wait(60s), std::optional<int>(0)) << rsvg.Err();
  for (const fs::path& png : {rendered, fFolder / "chart.png"}) {
    SCOPED_TRACE(png.filename().string());
    const Picture p = ReadPng(png);
    ASSERT_GT(p.width, 500);
    ASSERT_GT(p.height, 500);
    std::set<uint32_t> colours(p.pixels.begin(), p.pixels.end());
    EXPECT_GT(colours.size(), 8u) << "an empty picture";
    // Both runs last 6 s: a third of the way across the plot, both lines are there.
    const int x = p.width / 3;
    EXPECT_TRUE(ColourAt(p, x, scale->Y(10.25), *first));
    EXPECT_TRUE(ColourAt(p, x, scale->Y(20.5), *second));
    EXPECT_FALSE(ColourAt(p, x, scale->Y(20.5), *first));
    EXPECT_FALSE(ColourAt(p, x, scale->Y(10.25), *second));
  }
}

// An hour at 280 frames a second: charted in seconds, not minutes, into a small file.
TEST_F(Chart, ChartsAMillionRowsSmall) {
  WriteLog(fFolder / "hour.csv", 1000000, 3.6);
  const Clock::time_point start = Clock::now();
  std::string err;
  ASSERT_EQ(Run({(fFolder / "hour.csv").string(), "--output", (fFolder / "hour.svg").string()},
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
