// xclose DISPLAY WINDOW: closes a window the way a window manager asks a program to, with
// a WM_PROTOCOLS / WM_DELETE_WINDOW client message (xdotool windowclose destroys the
// window instead).
#include <cstdio>
#include <cstdlib>

#include "xserver.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xclose DISPLAY WINDOW\n");
    return 2;
  }
  lumvex::test::XClient client(argv[1]);
  if (!client.Connected()) {
    std::fprintf(stderr, "xclose: cannot open display %s\n", argv[1]);
    return 1;
  }
  client.SendClose(std::strtoul(argv[2], nullptr, 0));
  return 0;
}
