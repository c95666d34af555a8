#include "kit/presentmode.h"

namespace lumvex::kit {

const char* PresentModeName(PresentMode mode) {
  switch (mode) {
    case PresentMode::Fifo:
      return "fifo";
    case PresentMode::Immediate:
      return "immediate";
    case PresentMode::Mailbox:
      break;
  }
  return "mailbox";
}

std::optional<PresentMode> PresentModeNamed(std::string_view name) {
  for (const PresentMode mode : {PresentMode::Mailbox, PresentMode::Fifo, PresentMode::Immediate}) {
    if (name == PresentModeName(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace lumvex::kit
