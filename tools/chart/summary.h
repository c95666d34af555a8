// The figures that compare runs, by the results file's definitions (--results), over a
// run's n frame times: the p-th percentile is the time at rank ceil(p n / 100) in ascending
// order, counting from 1; p1_fps is 1000 over the 99th percentile in ms and p0_1_fps over
// the 99.9th; low_1_fps is 1000 over the mean of the ceil(n / 100) longest times, and
// low_0_1_fps of the ceil(n / 1000) longest. Here they are exact, from every frame time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumvex::chart {

// A stutter is a frame longer than this many times the run's median frame time.
inline constexpr double kStutterFactor = 2;

struct Summary {
  double frames = 0;
  double fps = 0;  // frames over their total time
  double p1Fps = 0, p0_1Fps = 0, low1Fps = 0, low0_1Fps = 0;
  double medianMs = 0, maxMs = 0;
  double stutters = 0;
};

// Of frame times in ms, sorted ascending; all nought for none.
Summary Summarise(const std::vector<double>& sortedMs);

// The value at rank ceil(q n) of sorted values, q from 0 to 1; 0 for none.
double AtQuantile(const std::vector<double>& sorted, double q);

// A figure as the picture's table and the text on standard output name it.
struct Figure {
  const char* key;      // on standard output, as the results file names it
  const char* heading;  // in the picture
  int decimals;         // in the picture; standard output has three for every fraction
  double Summary::*value;
};

inline constexpr Figure kFigures[] = {
    {"frames", "frames", 0, &Summary::frames},
    {"fps", "avg fps", 1, &Summary::fps},
    {"p1_fps", "P1", 1, &Summary::p1Fps},
    {"p0_1_fps", "P0.1", 1, &Summary::p0_1Fps},
    {"low_1_fps", "1% low", 1, &Summary::low1Fps},
    {"low_0_1_fps", "0.1% low", 1, &Summary::low0_1Fps},
    {"max_ms", "longest ms", 1, &Summary::maxMs},
    {"stutters", "stutters", 0, &Summary::stutters},
};

// What the figures are, in words, for the picture and --help.
std::string FiguresDefined();

// The text for standard output: a line of the figures' keys and "run", then a line for
// each run, its label last; "-" for the figures of a run without frames.
std::string SummaryText(const std::vector<std::string>& labels,
                        const std::vector<Summary>& summaries);

}  // namespace lumvex::chart
