#pragma once

// Console helpers through which the programs write everything they show. Each line
// they end is ended with std::endl (a newline and a flush). No state, no lock: call
// them from one thread.

#include <iostream>
#include <string>

namespace MyUtil {

// `msg` on standard output, then a line end if `newLine`.
inline void showMsg(std::string msg, bool newLine = true) {
  std::cout << msg;
  if (newLine) std::cout << std::endl;
}

// `msg` on standard error, then a line end if `newLine`.
inline void showErr(std::string msg, bool newLine = true) {
  std::cerr << msg;
  if (newLine) std::cerr << std::endl;
}

// `title`, then a line of `len` copies of `s` (none when len is 0 or negative).
inline void showTitle(std::string title, char s = '=', int len = 20) {
  std::cout << title << std::endl;
  std::cout << std::string(len > 0 ? static_cast<size_t>(len) : 0, s) << std::endl;
}

// `line` empty lines; nothing when line is 0 or negative.
inline void showNewline(int line = 1) {
  for (int i = 0; i < line; ++i) std::cout << std::endl;
}

}  // namespace MyUtil
