// Pixel formats and drawing modes.
#pragma once

enum color_space {
  // 4 bytes a pixel, in memory order blue, green, red, and a fourth byte.
  B_RGB32 = 8,
};

enum drawing_mode {
  // Drawing replaces the pixels beneath it. The only mode the kit draws with.
  B_OP_COPY = 0,
};
