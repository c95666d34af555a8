// Runs a program to completion and collects what it wrote.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lumvex::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number; -1 when killed at the deadline
  std::string out, err;
};

// A program that has not ended `within` its deadline is killed (a line on its standard
// error says so): no test waits for one for ever. The default is far above what any of
// the programs the tests run take on a loaded machine.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::seconds within = std::chrono::seconds(240));

// The whole content of the file at `path`, or what could be read of it. Read with plain
// calls, since a stream's buffer throws where a file of /proc goes away mid-read (its
// process ended, its descriptor was closed).
std::string ReadWhole(const std::string& path);
// Writes `text` and a line end to the file at `path`, as a control file of a cgroup takes
// a value; false where it was refused.
bool WriteLine(const std::string& path, const std::string& text);

}  // namespace lumvex::test
