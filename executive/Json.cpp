/*
 * Builds the lines of the --json output from ordered objects, so keys appear in the order they are
 * added here. A path goes through pathValue, which keeps valid UTF-8 as text and turns other bytes
 * into base64. Each builder ends in line, which serializes the object and adds the newline.
 */
#include "executive/Json.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace Json {

namespace {

using json = nlohmann::ordered_json;

json pathValue(const std::string& path) {
  if (validUtf8(path)) return json{{"text", path}};
  return json{{"bytes", base64(path)}};
}

// One line; a text that is not valid UTF-8 (an exception's description, say) has
// its bad bytes replaced rather than failing the output.
std::string line(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

bool validUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms, and 80 to BF only continue a sequence, so these
    // fall through to the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Some bad forms pass the checks on single bytes: E0 80 AF decodes to 2F, below 800, and ED A0
    // 80 to D800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string base64(std::string_view s) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8 digits.
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(s[i]) << 16 |
                            static_cast<unsigned char>(s[i + 1]) << 8 |
                            static_cast<unsigned char>(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kDigits[(v >> k) & 0x3F]);
  }
  const size_t left = s.size() - i;
  if (left > 0) {
    // The missing bytes count as zero bits: "f" is 66, taken as 660000, whose first two digits are
    // 25 and 32, hence "Zg==".
    std::uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out.push_back(kDigits[(v >> 18) & 0x3F]);
    out.push_back(kDigits[(v >> 12) & 0x3F]);
    out.push_back(left == 2 ? kDigits[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string matchLine(const std::string& path) {
  return line(json{{"type", "match"}, {"path", pathValue(path)}});
}

std::string matchLine(const std::string& path, std::span<const std::uint32_t> texts) {
  json j{{"type", "match"}, {"path", pathValue(path)}};
  // Made before the loop, so that an empty span still prints "texts":[] rather than no key.
  j["texts"] = json::array();
  for (const std::uint32_t t : texts) j["texts"].push_back(t);
  return line(j);
}

std::string errorLine(const std::string& message, const std::string& path, bool hasPath) {
  json j{{"type", "error"}};
  // The key is written even without a path, as an explicit null.
  j["path"] = hasPath ? pathValue(path) : json(nullptr);
  j["message"] = message;
  return line(j);
}

std::string summaryLine(const Summary::Counts& c) {
  json j{{"type", "summary"}};
  j["found"] = c.found;
  if (c.ruledOut) j["ruled_out"] = *c.ruledOut;
  j["searched"] = c.searched;
  j["bytes_read"] = c.bytesRead;
  j["matching"] = c.matching;
  j["errors"] = c.errors;
  j["cut_short"] = c.cutShort;
  // Milliseconds are as fine as a wall time of a search is meaningful.
  j["elapsed_s"] = static_cast<double>(static_cast<long long>(c.elapsedSeconds * 1000)) / 1000;
  j["complete"] = c.complete;
  const char* reason = Summary::reasonName(c.stoppedBy);
  j["stopped_by"] = reason != nullptr ? json(reason) : json(nullptr);
  return line(j);
}

}  // namespace Json
