/*
 * Writes made-up frame logs, runs the chart program and xmllint as child processes, and turns what
 * they print into values a test can compare. The fixture supplies a temporary folder for the logs
 * and pictures. It is removed with the fixture, so its files must be read before then.
 */
#include "chartrun.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/framelogformat.h"
#include "xserver.h"

namespace lumvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteLog(const fs::path& path, int frames, double ms, const std::map<int, double>& stalls,
              double jitter) {
  std::ofstream out(path);
  out << framelog::kHeader;
  double start = 1;
  char row[160];
  for (int f = 1; f <= frames; ++f) {
    const auto stall = stalls.find(f);
    // A stall replaces the whole duration, jitter included. With ms 10 and jitter 0.05, odd frames
    // last 10 and even ones 10.5, so the first three start at 1, 11 and 21.5.
    const double frame = stall != stalls.end() ? stall->second : ms + (f % 2 == 0 ? jitter * ms : 0);
    std::snprintf(row, sizeof row, "%d,%.3f,%.3f,0.000,%.3f,shown,%.3f,5.000\n", f, start, frame,
                  frame, start + frame + 5);
    out << row;
    start += frame;
  }
}

int RunChart(const std::vector<std::string>& args, std::string* err, std::string* out) {
  std::vector<std::string> command = {LUMVEX_CHART};
  command.insert(command.end(), args.begin(), args.end());
  Child program(command, {});
  const std::optional<int> status = program.Wait(120s);
  if (err != nullptr) *err = program.Err();
  if (out != nullptr) *out = program.Out();
  return status.value_or(-1);
}

std::string NotXml(const fs::path& path) {
  Child lint({XMLLINT, "--noout", path.string()}, {});
  // No status after the wait counts as a failure too, just like a nonzero one.
  if (lint.Wait(60s) != std::optional<int>(0)) return "xmllint: " + lint.Err();
  return "";
}

std::map<std::string, std::string> FiguresOf(const std::string& out, const std::string& label) {
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  std::istringstream header(line);
  std::vector<std::string> names;
  for (std::string name; header >> name;) names.push_back(name);
  std::map<std::string, std::string> figures;
  if (names.empty() || names.back() != "run") return figures;
  while (std::getline(lines, line)) {
    // The two spaces keep label "b" from matching a run called "a b".
    if (!line.ends_with("  " + label)) continue;
    std::istringstream values(line);
    // Stops before the "run" column, as a label with spaces would not read back as one word.
    for (size_t i = 0; i + 1 < names.size(); ++i) values >> figures[names[i]];
    figures["run"] = label;
  }
  return figures;
}

Chart::Chart() {
  // mkdtemp writes the final name over the X's, so it needs a modifiable string.
  std::string pattern = (fs::temp_directory_path() / "lumvex-chart-XXXXXX").string();
  fFolder = mkdtemp(pattern.data());
}

Chart::~Chart() { fs::remove_all(fFolder); }

}  // namespace lumvex::test
