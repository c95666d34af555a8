// Runs a program to completion and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace lumvex::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out, err;
};

ProcessResult RunProcess(const std::vector<std::string>& argv);

// The whole content of the file at `path`, or what could be read of it. Read with plain
// calls, since a stream's buffer throws where a file of /proc goes away mid-read (its
// process ended, its descriptor was closed).
std::string ReadWhole(const std::string& path);

}  // namespace lumvex::test
