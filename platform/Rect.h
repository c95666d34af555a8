// A rectangle of four floats; both edges are inside it, so (0, 0, 199, 99) is 200 x 100
// pixels. A plain value: any thread.
#pragma once

#include "SupportDefs.h"

class BRect {
 public:
  float left = 0.0f, top = 0.0f, right = -1.0f, bottom = -1.0f;

  constexpr BRect() = default;
  constexpr BRect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}

  // right - left and bottom - top: one less than the pixels covered.
  constexpr float Width() const { return right - left; }
  constexpr float Height() const { return bottom - top; }
  // The same, rounded down to integers.
  int32 IntegerWidth() const;
  int32 IntegerHeight() const;
  constexpr bool IsValid() const { return left <= right && top <= bottom; }
  // The rectangle moved so that its top-left corner is at (x, y).
  constexpr BRect OffsetToCopy(float x, float y) const { return {x, y, x + Width(), y + Height()}; }
  constexpr bool operator==(const BRect&) const = default;
};
