// The present modes a window is made with.
#pragma once

#include <optional>
#include <string_view>

namespace lumvex::kit {

// The modes with the meanings Vulkan gives them. A frame is one DrawBitmap into the window.
enum class PresentMode {
  // The newest frame at each refresh of the screen; frames in between are never shown,
  // and a thread that draws never waits.
  Mailbox,
  // Every frame in order, one a refresh. A thread that draws waits while its queue of one
  // frame is full: until the display has taken the frame before.
  Fifo,
  // Every frame in order, each as soon as the display can take it, without waiting for a
  // refresh. A thread that draws waits while the display has not taken the frame before.
  Immediate,
};

// Any thread. The modes' names: "mailbox", "fifo", "immediate".
const char* PresentModeName(PresentMode mode);
std::optional<PresentMode> PresentModeNamed(std::string_view name);

}  // namespace lumvex::kit
