// A program of this machine that runs one program of a build for another architecture
// under the emulator, with the arguments it was given. The tests of that build run under
// the emulator too, but the programs they start are started by the kernel, which runs
// only programs of this machine; so they start this one in the other program's place.
#include <unistd.h>

#include <vector>

int main(int argc, char** argv) {
  std::vector<char*> args = {const_cast<char*>(LUMVEX_EMULATOR),
                             const_cast<char*>(LUMVEX_EMULATED)};
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  execv(args[0], args.data());
  return 127;
}
