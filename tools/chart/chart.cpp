// lumvex-chart: one picture that compares runs of lumvex from their --log files: a table
// of each run's figures, the frame time over each run, the time between pictures shown,
// and the frame-time distribution as a percentile curve to the longest frame; and the
// figures as text on standard output.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/fatalsignals.h"
#include "common/framelogformat.h"
#include "common/outfile.h"
#include "common/stdfds.h"
#include "draw.h"
#include "log.h"
#include "lumvex_version.h"
#include "summary.h"
#include "text.h"

namespace lumvex::chart {
namespace {

// The exit statuses that the last paragraph of Usage() promises; change them together.
constexpr int kUsageError = 2;
constexpr int kFailure = 1;

// Takes the names from the log format's own table, so the help text follows when a column is
// renamed.
std::string Needed() {
  std::string text;
  for (const std::string_view name : {framelog::kColumns[framelog::kStart].name,
                                      framelog::kColumns[framelog::kFrameTime].name,
                                      framelog::kColumns[framelog::kOutcome].name,
                                      framelog::kColumns[framelog::kShownTime].name}) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Built at run time because the limits and column names come from the constants that the code
// itself uses. The stutter factor is printed as an integer, so it has to stay a whole number for
// the text to hold.
std::string Usage() {
  return "usage: lumvex-chart RUN.csv [RUN.csv ...] --output FILE.svg|FILE.png\n"
         "       lumvex-chart --help | --version\n"
         "\n"
         "Draws one picture that compares up to " + std::to_string(kMostRuns) +
         " runs of lumvex from the files its --log\n"
         "wrote: a table of each run's figures, the frame time over each run, the time\n"
         "between pictures shown, and the frame-time distribution as a percentile curve\n"
         "that ends at the longest frame, with P1 marked. Each run gets a colour, a dash\n"
         "and a label: the display, server and present mode from the results file beside\n"
         "the log (RUN.json, from --results), or else the log's name. Long runs are\n"
         "summed up per pixel column by the minimum, the median and the maximum; a frame\n"
         "that lasts a column or more is drawn over the time it lasts, and a stutter as a\n"
         "spike. Where the longest frame lies far past the rest, the top quarter of a\n"
         "panel is a log scale that reaches it.\n"
         "\n"
         "Standard output takes the figures, one line a run after a line of their names:\n"
         "frames, fps (frames over their total time), p1_fps and p0_1_fps (1000 / the\n"
         "99th and 99.9th percentile frame time in ms, the p-th percentile being the time\n"
         "at rank ceil(p n / 100) of n), low_1_fps and low_0_1_fps (1000 / the mean of the\n"
         "ceil(n / 100) and ceil(n / 1000) longest frame times), max_ms (the longest\n"
         "frame) and stutters (frames longer than " +
         std::to_string(static_cast<int>(kStutterFactor)) +
         " times the run's median), and the run's\n"
         "label last; \"-\" for a run without frames, which standard error also names.\n"
         "\n"
         "A log is read as RFC 4180 CSV (CRLF or LF, a byte-order mark, quoted fields),\n"
         "its columns by the header's names. It needs the columns\n"
         "  " + Needed() + "\n"
         "checks every column of lumvex's log it has, and ignores others. A bad row is\n"
         "said in one line with its file and line.\n"
         "\n"
         "  --output FILE  the picture: SVG for a name ending in .svg, PNG for .png\n"
         "  --help         show this text\n"
         "  --version      show the program's version\n"
         "\n"
         "Status: 0 when the picture is written, 1 when a log cannot be read or is bad\n"
         "or the picture cannot be written (no picture is then left), 2 for a mistake on\n"
         "the command line, such as more than " + std::to_string(kMostRuns) + " logs.\n";
}

int Print(const std::string& text) {
  // Standard output is buffered, so a full disk or a closed pipe may only show when it is flushed;
  // without the flush such a failure would pass as success.
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  std::fprintf(stderr, "lumvex-chart: cannot write to standard output: %s\n", std::strerror(errno));
  return kFailure;
}

int Mistake(const std::string& what) {
  // An argument may hold any bytes, so the message goes through PlainText() before it is printed.
  std::fprintf(stderr, "lumvex-chart: %s (try --help)\n", PlainText(what).c_str());
  return kUsageError;
}

// Works in strict order: every log is read, the picture is drawn in memory, the file is written,
// and the figures are printed. The output is not opened until the first two steps have succeeded,
// so a bad log never touches it.
int Chart(const std::vector<std::string>& logs, const std::string& path) {
  // Sized once and never grown: each Charted below keeps a pointer to its Run, which a
  // reallocation would leave dangling.
  std::vector<Run> runs(logs.size());
  for (size_t i = 0; i < logs.size(); ++i) {
    if (!ReadRun(logs[i], runs[i])) return kFailure;
  }
  std::vector<Charted> charted;
  std::vector<std::string> labels;
  for (const Run& run : runs) {
    // The frame times are copied before sorting. The run's own list must keep its order, since
    // Draw() pairs each frame time with the start at the same index.
    Charted c{&run, run.frameMs, {}};
    std::sort(c.sortedMs.begin(), c.sortedMs.end());
    c.summary = Summarise(c.sortedMs);
    charted.push_back(std::move(c));
    labels.push_back(run.label);
    // A run without frames is no failure: it is named here and keeps its place in the table and
    // the figures.
    if (run.frameMs.empty()) {
      std::fprintf(stderr, "lumvex-chart: '%s' has no frames\n", run.name.c_str());
    }
  }
  // main() lets through only .svg and .png, so whatever is not PNG here is SVG.
  const std::string bytes = Draw(charted, path.ends_with(".png"));
  Output out;
  // A pipe's reader gets the patience that lumvex's log gets: one that takes nothing for a
  // second fails the chart, never holds it.
  out.SetPatience(std::chrono::milliseconds(1000));
  // The calls stop at the first that fails, so Commit() is reached only once the whole picture has
  // been written.
  if (!out.Open(path) || !out.Write(bytes.data(), bytes.size()) || !out.Commit()) return kFailure;
  std::vector<Summary> summaries;
  for (const Charted& c : charted) summaries.push_back(c.summary);
  // Labels and summaries were filled in the order of the logs, so the same index means the same
  // run in both.
  return Print(SummaryText(labels, summaries));
}

}  // namespace
}  // namespace lumvex::chart

int main(int argc, char** argv) {
  using namespace lumvex::chart;
  // Comes before any file is opened: open() gives out the lowest free descriptor, so with standard
  // output closed a log or the picture could otherwise land on its number.
  lumvex::TakeClosedStandardDescriptors();
  // With SIGPIPE ignored, writing to a pipe that has lost its reader fails with an error that can
  // be reported, instead of ending the program silently.
  std::signal(SIGPIPE, SIG_IGN);
  lumvex::RemoveTemporaryFilesOnSignals();
  std::vector<std::string> logs;
  std::optional<std::string> output;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" counts as a log's name, and after "--" everything does: "-- --odd.csv" charts the
    // file "--odd.csv".
    if (optionsEnd || !arg.starts_with("-") || arg == "-") {
      logs.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "--help" || arg == "-h") {
      // Answered as soon as it is met, so it works without --output or a log, and arguments after
      // it are not looked at.
      return Print(Usage());
    } else if (arg == "--version") {
      return Print(LUMVEX_VERSION_LINES("lumvex-chart"));
    } else if (arg == "--output" || arg.starts_with("--output=")) {
      if (output) return Mistake("--output is given twice");
      // Guards the argv[++i] below, which would otherwise step past the last argument.
      if (arg == "--output" && i + 1 >= argc) return Mistake("--output needs a value");
      // "--output=" is 9 characters long, so "--output=a.svg" leaves "a.svg". An empty value gets
      // through here and is refused by the check of the ending.
      output = arg == "--output" ? argv[++i] : arg.substr(9);
    } else {
      return Mistake("unknown option '" + arg + "'");
    }
  }
  if (!output) return Mistake("--output FILE.svg or FILE.png is needed");
  // The comparison minds case, so a name ending in ".SVG" is refused.
  if (!output->ends_with(".svg") && !output->ends_with(".png")) {
    return Mistake("--output must name a .svg or .png file, not '" + *output + "'");
  }
  if (logs.empty()) return Mistake("no log to chart");
  // Draw() indexes its table of styles by run, and that table has kMostRuns entries, so this limit
  // also keeps the index in range.
  if (logs.size() > kMostRuns) {
    return Mistake("at most " + std::to_string(kMostRuns) + " runs can be told apart, not " +
                   std::to_string(logs.size()));
  }
  return Chart(logs, *output);
}
