// A growable text. A plain value: use each object from one thread at a time.
#pragma once

#include <string>

#include "SupportDefs.h"

class BString {
 public:
  BString() = default;
  explicit BString(const char* text) : fText(text == nullptr ? "" : text) {}

  // Appends the decimal digits of the number, with a '-' when it is negative.
  BString& operator<<(int32 value);
  BString& operator<<(int64 value);
  // Appends the text; a null text appends nothing.
  BString& operator<<(const char* text);

  // The text, "" when empty; valid until the string next changes.
  const char* String() const { return fText.c_str(); }
  int32 Length() const { return static_cast<int32>(fText.size()); }

 private:
  std::string fText;
};
