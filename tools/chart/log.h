// A run as its frame log tells it, read and checked whole before anything is drawn.
#pragma once

#include <string>
#include <vector>

namespace lumvex::chart {

struct Run {
  std::string label;        // plain text
  std::string name;         // the log's path, as plain text, for messages
  std::vector<double> starts;  // each frame's start, s on the run's clock
  std::vector<double> frameMs;
  std::vector<double> shown;   // when pictures were shown, s, in order
};

// Opens `path` for reading only when it is a regular file: a FIFO, a device or a folder
// is refused rather than read (opening does not wait for a FIFO's writer). The descriptor,
// or -1 after setting `error` to the reason.
int OpenRegular(const std::string& path, std::string& error);

// The log at `path` and the label of its run; false after one line on standard error that
// names the file, and the line for a bad row.
bool ReadRun(const std::string& path, Run& run);

}  // namespace lumvex::chart
