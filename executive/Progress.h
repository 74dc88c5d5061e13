#pragma once

// The progress line that the search program shows on a terminal while a search
// runs: "search: 120,431 found, 118,002 searched, 37 matching, 4.2 s", drawn once
// the search has run for a second, rewritten in place ("\r", the line, "ESC[K") on
// each tick, cut to the terminal's width so that it never wraps, and erased
// ("\r ESC[K") before the report. On a terminal that takes no escape sequences
// (TERM unset, empty or "dumb") the line is drawn with "\r" and spaces alone. The
// counts, the clock, the width and the output are injected, so the line can be tested
// without a terminal or a search.
//
// Used by one thread (the program's main thread); it holds no shared state of its
// own, and its count source is read from that thread alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace Progress {

// What the line shows.
struct Counts {
  std::uint64_t found = 0;     // paths the finder has queued
  std::uint64_t searched = 0;  // of those, handed to a searcher
  std::uint64_t matching = 0;  // files found to hold the text
};

// `n` in decimal with a comma between groups of three digits: 120,431.
inline std::string withThousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The text of the line, at most `width` - 1 bytes (the last column stays free, so
// that no terminal wraps), at least nothing. The seconds are cut, not rounded, to
// tenths.
inline std::string renderLine(const Counts& c, std::chrono::milliseconds elapsed, size_t width) {
  const long long tenths = elapsed.count() < 0 ? 0 : elapsed.count() / 100;
  std::string line = "search: ";
  line.append(withThousands(c.found)).append(" found, ");
  line.append(withThousands(c.searched)).append(" searched, ");
  line.append(withThousands(c.matching)).append(" matching, ");
  line.append(std::to_string(tenths / 10)).append(".").append(std::to_string(tenths % 10));
  line.append(" s");
  const size_t room = width == 0 ? 0 : width - 1;
  if (line.size() > room) line.resize(room);
  return line;
}

// How the line is rewritten: with the erase-to-end-of-line sequence, or for a
// terminal without escape sequences, by overwriting with spaces.
enum class Style { ansi, plain };

// The style for a terminal of type `term` (null: TERM unset).
inline Style styleFor(const char* term) {
  if (term == nullptr || *term == '\0' || std::string(term) == "dumb") return Style::plain;
  return Style::ansi;
}

class Line {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long a search runs before the line first appears.
  static constexpr std::chrono::milliseconds kDelay{1000};
  // The width taken when the terminal does not tell its own.
  static constexpr size_t kDefaultWidth = 80;

  // `counts` gives the current counts; `width` the terminal's columns (0 when not
  // known); `write` puts text on the terminal unbuffered. The search's start is the
  // clock's time at construction.
  Line(std::function<Counts()> counts, Clock clock, std::function<size_t()> width,
       std::function<void(const std::string&)> write, Style style = Style::ansi)
      : counts_(std::move(counts)),
        clock_(std::move(clock)),
        width_(std::move(width)),
        write_(std::move(write)),
        style_(style),
        start_(clock_()) {}

  // Draws the line anew once kDelay has passed since the start; before that, nothing.
  void tick() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - start_);
    if (elapsed < kDelay) return;
    size_t width = width_();
    if (width == 0) width = kDefaultWidth;
    // Appended piece by piece: GCC 12 at -O3 misreads `"\r" + std::string` (-Wrestrict).
    std::string text = "\r";
    const std::string line = renderLine(counts_(), elapsed, width);
    text.append(line);
    if (style_ == Style::ansi) {
      text.append("\x1b[K");
    } else if (line.size() < drawn_) {
      text.append(drawn_ - line.size(), ' ');  // over what the longer line left
    }
    write_(text);
    drawn_ = line.size();
    shown_ = true;
  }

  // Removes the line if it was ever drawn, leaving the cursor at the start of the
  // empty line; nothing otherwise. Once erased the line is not shown again until
  // the next tick.
  void erase() {
    if (!shown_) return;
    if (style_ == Style::ansi) {
      write_("\r\x1b[K");
    } else {
      std::string blank = "\r";
      blank.append(drawn_, ' ').append("\r");
      write_(blank);
    }
    drawn_ = 0;
    shown_ = false;
  }

  bool shown() const { return shown_; }

 private:
  std::function<Counts()> counts_;
  Clock clock_;
  std::function<size_t()> width_;
  std::function<void(const std::string&)> write_;
  Style style_;
  std::chrono::steady_clock::time_point start_;
  size_t drawn_ = 0;  // the length of the line on the terminal
  bool shown_ = false;
};

}  // namespace Progress
