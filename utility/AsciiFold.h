#pragma once

// The one ASCII case fold of the project: what a search that ignores case (-i)
// treats as the same byte. Whatever keeps a folded summary of a file's text (the
// index's filter) folds with this same function, so it never folds less than the
// search does. Header only; not installed. No state.

namespace MyUtil {

// `c` with an ASCII capital lowered; every other byte, the bytes from 0x80 up
// included, as it is. Branch-free.
constexpr unsigned char foldByte(unsigned char c) {
  return static_cast<unsigned char>(c | (static_cast<unsigned char>(c - 'A') < 26u ? 0x20 : 0));
}

}  // namespace MyUtil
