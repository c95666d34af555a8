// --results: the run's figures as one JSON object, for scripts that keep and compare runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framestats.h"
#include "kit/framefates.h"
#include "options.h"

namespace lumvex {

// What ran, and where.
struct RunDescription {
  std::string program, version;
  std::vector<std::string> arguments;  // the command line after the program's name
  Options options;
  std::string display;  // "x11", "wayland", "terminal"
  // The display server's or compositor's program name, where it is known.
  std::optional<std::string> server;
  // Why the run had no display, or lost it: the line said on standard error, without the
  // program's name. Nothing for a run that ended as asked.
  std::optional<std::string> error;
};

// What the run did.
struct RunFigures {
  uint64_t frames = 0;
  double seconds = 0;
  std::optional<FrameTimeFigures> times;
  kit::PresentationFigures shown;
  // The longest latency of a shown frame; nothing when no frame's showing was heard.
  std::optional<double> longestLatencyMs;
};

// The results object, as text ending in a newline: version, options, display, server,
// machine, then the figures under the keys documented in the manual.
std::string ResultsText(const RunDescription& run, const RunFigures& figures);

}  // namespace lumvex
