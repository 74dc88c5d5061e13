#include "textsearch/MultiSearch.h"

#include <hs/hs.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "textsearch/internal/EngineCalls.h"

namespace FileSystem {

namespace {

// The text as it may stand in a one-line message: control bytes and bytes past ASCII
// as \xhh; long texts cut.
std::string shown(const std::string& text) {
  constexpr size_t kShown = 200;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kShown) out += "...";
  return out;
}

// The engine reads an expression as a C string: a NUL byte in it is written as the
// escape that means the same byte.
std::string withoutNul(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return out;
}

struct CompileError {
  hs_compile_error_t* e = nullptr;
  ~CompileError() {
    if (e != nullptr) engine::calls().freeCompileError(e);
  }
};

}  // namespace

std::shared_ptr<const MultiSearch> MultiSearch::compile(const TextQuery& query, std::string& why) {
  std::shared_ptr<MultiSearch> s(new MultiSearch());
  s->query_ = query;
  const bool caseless = query.mode == CaseMode::ignoreAscii;
  std::vector<std::string> compiled;  // the engine's texts, by engine id
  bool someNever = false;
  for (std::uint32_t i = 0; i < query.texts.size(); ++i) {
    const std::string& t = query.texts[i];
    if (t.empty()) {
      s->alwaysTexts_.push_back(i);
      continue;
    }
    if (!query.regex && t.find('\n') != std::string::npos) {
      someNever = true;  // a text holding a newline lies on no line
      continue;
    }
    s->idToText_.push_back(i);
    compiled.push_back(query.regex ? withoutNul(t) : t);
    if (!query.regex) s->longest_ = std::max(s->longest_, t.size());
  }
  const std::size_t total = query.texts.size();
  const bool collects = query.allTexts || query.wantTexts;
  if (query.allTexts) {
    s->never_ = someNever || total == 0;
    s->always_ = !s->never_ && s->alwaysTexts_.size() == total;
  } else {
    s->never_ = compiled.empty() && s->alwaysTexts_.empty();
    s->always_ = !s->alwaysTexts_.empty() && (!collects || compiled.empty());
  }
  if (compiled.empty()) return s;

  const engine::Calls& hs = engine::calls();
  if (!hs.loaded) {
    why = hs.why;
    return nullptr;
  }
  if (hs.validPlatform() != HS_SUCCESS) {
    why = "this processor lacks SSE4.2, which the search for several texts and expressions needs";
    return nullptr;
  }
  const unsigned n = static_cast<unsigned>(compiled.size());
  std::vector<const char*> ptrs(n);
  std::vector<unsigned> flags(n);
  std::vector<unsigned> ids(n);
  std::vector<size_t> lens(n);
  for (unsigned id = 0; id < n; ++id) {
    ptrs[id] = compiled[id].c_str();
    lens[id] = compiled[id].size();
    ids[id] = id;
    if (query.regex) {
      // Every match is reported, so that one that crosses a line end does not hide
      // a later one within a line.
      flags[id] = HS_FLAG_MULTILINE | HS_FLAG_ALLOWEMPTY | (caseless ? HS_FLAG_CASELESS : 0);
    } else {
      // A fixed text's first match is all a file needs of it.
      flags[id] = HS_FLAG_SINGLEMATCH | (caseless ? HS_FLAG_CASELESS : 0);
    }
  }
  CompileError err;
  hs_error_t rc;
  try {
    rc = query.regex ? hs.compileMulti(ptrs.data(), flags.data(), ids.data(), n, HS_MODE_STREAM,
                                       &hs.platform, &s->stream_, &err.e)
                     : hs.compileLitMulti(ptrs.data(), flags.data(), ids.data(), lens.data(), n,
                                          HS_MODE_STREAM, &hs.platform, &s->stream_, &err.e);
  } catch (const std::bad_alloc&) {
    why = "not enough memory to compile the " + std::to_string(total) + " texts";
    return nullptr;
  }
  if (rc != HS_SUCCESS) {
    const char* reason =
        err.e != nullptr && err.e->message != nullptr ? err.e->message : "unknown failure";
    const int at = err.e != nullptr ? err.e->expression : -1;
    if (at >= 0 && static_cast<unsigned>(at) < n) {
      const std::string& t = query.texts[s->idToText_[static_cast<unsigned>(at)]];
      why = std::string(query.regex ? "cannot compile expression \"" : "cannot compile text \"") +
            shown(t) + "\": " + reason;
    } else {
      why = "cannot compile the " + std::to_string(total) +
            (query.regex ? " expressions: " : " texts: ") + reason;
    }
    return nullptr;
  }
  // A scratch made now finds what would fail later (memory, the platform) before
  // anything is searched.
  hs_scratch_t* probe = nullptr;
  if (hs.allocScratch(s->stream_, &probe) != HS_SUCCESS) {
    why = "not enough memory for the search's working space";
    return nullptr;
  }
  hs.freeScratch(probe);
  return s;
}

MultiSearch::~MultiSearch() {
  if (stream_ != nullptr) engine::calls().freeDatabase(stream_);
}

bool MultiSearch::satisfiedBy(const std::vector<std::uint32_t>& found) const {
  if (query_.allTexts) return found.size() == query_.texts.size();
  return !found.empty();
}

MultiSearch::Scratch::Scratch(const MultiSearch& search) {
  if (search.stream_ == nullptr) return;
  if (engine::calls().allocScratch(search.stream_, &scratch_) != HS_SUCCESS) throw std::bad_alloc();
}

MultiSearch::Scratch::~Scratch() {
  if (scratch_ != nullptr) engine::calls().freeScratch(scratch_);
}

}  // namespace FileSystem
