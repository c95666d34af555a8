// BRect, BString and BMessage.
#include <Message.h>
#include <Rect.h>
#include <String.h>

#include <cmath>

// Rounds rectangle extents down to whole numbers, appends numbers and text to a string, and keeps
// a message's integers as name and value pairs searched from the front.
int32 BRect::IntegerWidth() const { return static_cast<int32>(std::floor(Width())); }
int32 BRect::IntegerHeight() const { return static_cast<int32>(std::floor(Height())); }

BString& BString::operator<<(int32 value) {
  fText += std::to_string(value);
  return *this;
}

BString& BString::operator<<(int64 value) {
  fText += std::to_string(value);
  return *this;
}

BString& BString::operator<<(const char* text) {
  if (text != nullptr) fText += text;
  return *this;
}

status_t BMessage::AddInt32(const char* name, int32 value) {
  fInt32s.emplace_back(name, value);
  return B_OK;
}

// The first value added under a name wins; without a match *value stays untouched, so callers
// preset it.
status_t BMessage::FindInt32(const char* name, int32* value) const {
  for (const auto& [key, v] : fInt32s) {
    if (key == name) {
      *value = v;
      return B_OK;
    }
  }
  return B_BAD_VALUE;
}
