// lumvex's command line read from a list of arguments, as main() reads argv.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace lumvex {

inline CommandLine Parse(std::vector<std::string> args, bool terminalDisplay = false) {
  args.insert(args.begin(), "lumvex");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), terminalDisplay);
}

}  // namespace lumvex
