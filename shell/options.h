// The program's command line: what a run is asked to do, read before anything else so
// that a mistake ends the program before any window (or display) opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/cpus.h"
#include "kit/presentmode.h"

namespace lumvex {

struct ContentSize {
  int32_t width, height;
  bool operator==(const ContentSize&) const = default;
};

// The limits of the options' values.
constexpr int64_t kLongestRunMicroseconds = int64_t{86400} * 1000000;  // one day
constexpr int32_t kLargestSide = 16384;

struct Options {
  std::optional<int64_t> durationMicroseconds;  // --duration, exactly as given, rounded up
  bool report = false;                          // --report
  std::optional<ContentSize> size;              // --size
  bool fullScreen = false;                      // --fullscreen
  kit::PresentMode presentMode = kit::kDefaultPresentMode;  // --present-mode
  std::optional<int> threads;  // --threads, 0 already turned into the usable CPUs
  std::optional<ThreadChoice> threadChoice;  // with --threads: how its count was chosen
  std::optional<std::string> log;      // --log
  std::optional<std::string> results;  // --results
};

enum class Command { Run, Help, Version, Mistake };

struct CommandLine {
  Command command = Command::Run;
  Options options;
  // For Command::Mistake: one line naming what is wrong, without the program's name.
  std::string mistake;
};

// Any thread. Reads the arguments in order; --help and --version end the reading where
// they stand, as does the first mistake. `displayHoldsOutput` says that the display asked
// for draws on standard output (the terminal's picture is standard output).
CommandLine ParseCommandLine(int argc, const char* const* argv, bool displayHoldsOutput = false);

// The text of --help, for the program called `program`.
std::string Usage(const char* program);

}  // namespace lumvex
