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

}  // namespace lumvex::test
