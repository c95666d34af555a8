// scripts/deps' choice of what to install, for each kind of build machine, as its --print
// mode gives it: only what that machine's build builds, so that one apt-get install
// succeeds there.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace lumvex::test {
namespace {

struct Choice {
  std::vector<std::string> architectures, packages;
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// `scripts/deps --print ARCH`, or for this machine without ARCH.
Choice Print(const std::string& arch) {
  std::vector<std::string> argv = {"/bin/sh", LUMVEX_DEPS, "--print"};
  if (!arch.empty()) argv.push_back(arch);
  const ProcessResult result = RunProcess(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  Choice choice;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    const std::string field = words.front();
    words.erase(words.begin());
    if (field == "architectures:") choice.architectures = words;
    if (field == "packages:") choice.packages = words;
  }
  return choice;
}

bool Has(const std::vector<std::string>& words, const std::string& word) {
  return std::ranges::count(words, word) > 0;
}

// Packages of another architecture, or the compilers for one.
bool Foreign(const std::string& package) {
  return package.find(':') != std::string::npos || package.find("multilib") != std::string::npos ||
         package.find("-linux-gnu") != std::string::npos;
}

TEST(Deps, AnX86MachineAlsoGetsTheI386AndArm64Builds) {
  const Choice amd64 = Print("amd64");
  EXPECT_EQ(amd64.architectures, (std::vector<std::string>{"i386", "arm64"}));
  for (const char* package : {"libsdl2-dev", "weston", "g++-12-multilib", "libsdl2-dev:i386",
                              "g++-12-aarch64-linux-gnu", "qemu-user", "libsdl2-dev:arm64"}) {
    EXPECT_TRUE(Has(amd64.packages, package)) << package;
  }
}

// No cross compiler of a machine for itself, no -m32: the native build alone.
TEST(Deps, AnotherMachineGetsItsNativeBuildAlone) {
  const Choice amd64 = Print("amd64");
  for (const char* arch : {"arm64", "i386"}) {
    SCOPED_TRACE(arch);
    const Choice choice = Print(arch);
    EXPECT_TRUE(choice.architectures.empty()) << ::testing::PrintToString(choice.architectures);
    EXPECT_FALSE(choice.packages.empty());
    for (const std::string& package : choice.packages) EXPECT_FALSE(Foreign(package)) << package;
    // Everything the x86 machine gets for its own build.
    for (const std::string& package : amd64.packages) {
      if (!Foreign(package) && package != "qemu-user") {
        EXPECT_TRUE(Has(choice.packages, package)) << package;
      }
    }
  }
}

TEST(Deps, WithoutAnArchitectureChoosesForThisMachine) {
  const ProcessResult arch = RunProcess({"/usr/bin/dpkg", "--print-architecture"});
  ASSERT_EQ(arch.status, 0);
  const Choice here = Print(""), named = Print(Words(arch.out).at(0));
  EXPECT_EQ(here.architectures, named.architectures);
  EXPECT_EQ(here.packages, named.packages);
}

}  // namespace
}  // namespace lumvex::test
