/*
 * Makes text from outside fit to print, and counts characters. PlainText steps through its input
 * by Sequence's lengths, so what it returns is valid UTF-8 without control characters.
 */
#include "text.h"

#include <cstdint>

namespace lumvex::chart {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `s` and its code point; 0 for
// none. Overlong forms, surrogates and values past U+10FFFF are no valid sequences.
size_t Sequence(std::string_view s, uint32_t& code) {
  // `s` must not be empty; PlainText's loop sees to that.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  size_t length = 0;
  uint32_t lowest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, lowest = 0x80, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, lowest = 0x800, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, lowest = 0x10000, code = lead & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = code << 6 | (byte(i) & 0x3Fu);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Newlines and tabs count too, so text put through PlainText stays on one line.
bool Control(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

std::string PlainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t code = 0;
    const size_t length = Sequence(text, code);
    if (length == 0) {
      out += kReplacement;
      // Only one byte goes, so good text after a broken sequence survives: E2 41 becomes a
      // replacement and "A".
      text.remove_prefix(1);
      continue;
    }
    // Valid UTF-8, but XML 1.0 allows neither.
    if (code == 0xFFFE || code == 0xFFFF) {
      out += kReplacement;
    } else if (!Control(code)) {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

size_t Characters(std::string_view utf8) {
  size_t count = 0;
  // Counts the bytes that do not continue a sequence, which for valid UTF-8 is its code points,
  // not its width on screen.
  for (const char c : utf8) count += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace lumvex::chart
