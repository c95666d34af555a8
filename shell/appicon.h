// The program's icon, a resource compiled into it at build time (cmake/Icon.cmake): the
// centred square of a frame of the fly-through as the frames tool renders it,
// kAppIconSide pixels square, 4 bytes a pixel (blue, green, red, 0), rows from the top.
#pragma once

#include <cstdint>

extern const int32_t kAppIconSide;
extern const uint8_t kAppIcon[];
