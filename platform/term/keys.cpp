/*
 * Picks a few keys out of raw terminal bytes, one byte at a time, and swallows the escape
 * sequences of other keys. The state outlives each call, so a sequence split between two reads is
 * still recognised. Callers feed bytes as they arrive and flush once a pending Escape has waited
 * long enough.
 */
#include "term/keys.h"

namespace lumvex::kit::term {
namespace {

constexpr unsigned char kEscape = 0x1b, kBell = 0x07, kCtrlC = 0x03, kCtrlZ = 0x1a;

}  // namespace

std::vector<Key> KeyReader::Feed(const char* bytes, size_t count) {
  std::vector<Key> keys;
  for (size_t i = 0; i < count; ++i) Take(static_cast<unsigned char>(bytes[i]), keys);
  return keys;
}

std::vector<Key> KeyReader::Flush() {
  // Inside a longer sequence the state stays, so late bytes are not taken for typed keys.
  if (fState != State::Escape) return {};
  fState = State::Ground;
  return {Key::Close};
}

void KeyReader::Take(unsigned char byte, std::vector<Key>& keys) {
  switch (fState) {
    case State::Ground:
      if (byte == kEscape) {
        fState = State::Escape;
      } else if (byte == 'q' || byte == 'Q' || byte == kCtrlC) {
        keys.push_back(Key::Close);
      } else if (byte == kCtrlZ) {
        keys.push_back(Key::Suspend);
      }
      return;
    case State::Escape:
      if (byte == kEscape) {
        // Escape pressed twice, or Alt with Escape: either way the user means Escape.
        keys.push_back(Key::Close);
        // Still in Escape, since this byte may begin a sequence: ESC ESC [ A gives one Close, ESC
        // ESC then Flush gives two.
        return;
      }
      fState = byte == '['                                                ? State::Control
               : byte == 'O'                                              ? State::SingleShift
               : byte == ']' || byte == 'P' || byte == '_' || byte == '^' ? State::String
                                                                          : State::Ground;
      return;
    case State::Control:
      // Parameters and intermediates run from 0x20 to 0x3f; a final byte ends it.
      if (byte >= 0x40 && byte <= 0x7e) fState = State::Ground;
      if (byte == kEscape) fState = State::Escape;
      return;
    case State::SingleShift:
      // Dropped whatever it is, so the Q of ESC O Q closes nothing.
      fState = State::Ground;
      return;
    case State::String:
      if (byte == kBell) fState = State::Ground;
      if (byte == kEscape) fState = State::StringEscape;
      return;
    case State::StringEscape:
      fState = byte == '\\' ? State::Ground : State::String;
      return;
  }
}

}  // namespace lumvex::kit::term
