#include "testfolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace lumvex::test {
namespace {

namespace fs = std::filesystem;

// A name's characters kept to those of a file name and short enough to leave room for
// the sockets that tests make inside (108 bytes a socket's path, all told).
std::string FolderName() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      test == nullptr ? "setup" : std::string(test->test_suite_name()) + "." + test->name();
  std::ranges::replace_if(
      name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.'; }, '-');
  constexpr size_t kLongest = 32;
  if (name.size() > kLongest) name.resize(kLongest);
  return "lumvex-" + name + "-XXXXXX";
}

void Remove(const fs::path& folder) {
  std::error_code ignored;
  // A test may have taken its own write permission away somewhere inside.
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(folder, ignored);
}

// A folder made for a test goes at the test's end; one made outside any test (for a
// server that a suite's tests share) at the end of the program's tests.
class Folders : public ::testing::EmptyTestEventListener {
 public:
  const fs::path& Current() {
    const bool inTest = ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;
    std::optional<fs::path>& slot = inTest ? fForTest : fOutside;
    if (!slot) slot = Make();
    return *slot;
  }
  void OnTestEnd(const ::testing::TestInfo&) override { Drop(fForTest); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { Drop(fOutside); }

 private:
  static fs::path Make() {
    std::string pattern = (fs::temp_directory_path() / FolderName()).string();
    if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0711) != 0) {
      // Without it no file of the test has a place; nothing else may stand in for it.
      std::fprintf(stderr, "cannot make the test's folder %s\n", pattern.c_str());
      std::abort();
    }
    return pattern;
  }
  static void Drop(std::optional<fs::path>& slot) {
    if (slot) Remove(*slot);
    slot.reset();
  }

  std::optional<fs::path> fForTest, fOutside;
};

Folders& TheFolders() {
  // Handed to the listener list, which deletes it.
  static Folders* folders = [] {
    auto* f = new Folders;
    ::testing::UnitTest::GetInstance()->listeners().Append(f);
    return f;
  }();
  return *folders;
}

}  // namespace

const fs::path& TestFolder() { return TheFolders().Current(); }

}  // namespace lumvex::test
