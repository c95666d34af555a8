// A folder for the files of the running test, its own and no other's.
#pragma once

#include <filesystem>

namespace lumvex::test {

// The running test's folder: made on first use under the system's temporary folder (from
// TMPDIR), named after the test so that one left by a killed run says whose it is, and
// removed with all it holds when the test ends. Others may pass through it (mode 0711),
// since some tests run programs as another user in folders made inside it, but none may
// list it or write in it. Call it from the test's own thread.
const std::filesystem::path& TestFolder();

}  // namespace lumvex::test
