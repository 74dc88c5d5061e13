#pragma once

// The --json output of the search program: one JSON object per line.
//   {"type":"match","path":P}
//   {"type":"match","path":P,"texts":[i,...]}  (a search for several texts: the
//                                               indexes of every text the file holds)
//   {"type":"error","path":P or null,"message":"<system text>"}
//   {"type":"summary","found":n,"searched":n,"bytes_read":n,"matching":n,"errors":n,
//    "cut_short":n,"elapsed_s":x,"complete":bool,"stopped_by":null or "<reason>"}
// With --index the summary has "ruled_out":n after "found" (0 when the store could
// not be used); a plain search's summary is as above.
// A path P is {"text":"..."} when its bytes are valid UTF-8, else {"bytes":"<base64>"},
// so that every file name survives. Functions without state: any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "executive/Summary.h"

namespace Json {

// Whether `s` is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool validUtf8(std::string_view s);
// `s` in standard base64 with padding.
std::string base64(std::string_view s);

// The lines, each with its newline.
std::string matchLine(const std::string& path);
// With "texts": `texts` as given (increasing indexes), even when empty.
std::string matchLine(const std::string& path, std::span<const std::uint32_t> texts);
// `hasPath` false: "path" is null.
std::string errorLine(const std::string& message, const std::string& path, bool hasPath);
std::string summaryLine(const Summary::Counts& c);

}  // namespace Json
