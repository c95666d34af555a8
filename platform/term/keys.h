// The keys the terminal display acts on, picked out of the bytes the terminal sends.
#pragma once

#include <cstddef>
#include <vector>

namespace lumvex::kit::term {

enum class Key {
  Close,    // q, Escape or Ctrl-C: what the close button of a desktop's window does
  Suspend,  // Ctrl-Z
};

// The terminal sends Escape as the same byte that begins the sequences of other keys
// (arrows, function keys) and of Alt with a key; a lone Escape is told apart only by
// nothing following it soon.
//
// States: Ground --ESC--> Escape --'['--> Control sequence --final byte--> Ground
//                         Escape --'O'--> Single shift --any byte--> Ground
//                         Escape --']' 'P' '_' '^'--> String --BEL or ESC \--> Ground
//                         Escape --another byte--> Ground (Alt with a key)
//                         Escape --nothing soon (Flush)--> Ground, reporting Escape
class KeyReader {
 public:
  // The keys that `bytes` complete, in order.
  std::vector<Key> Feed(const char* bytes, size_t count);
  // True when an Escape waits to learn whether anything follows it.
  bool EscapePending() const { return fState == State::Escape; }
  // Nothing followed: the pending Escape, if any, was the key itself.
  std::vector<Key> Flush();

 private:
  enum class State { Ground, Escape, Control, SingleShift, String, StringEscape };

  void Take(unsigned char byte, std::vector<Key>& keys);

  State fState = State::Ground;
};

}  // namespace lumvex::kit::term
