#pragma once

// Reading back an index store in tests: the end of its `--index-info` line, the
// names in its folder.

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace swarmtest {

// The last use that `rest` names, which must read exactly "<size> bytes, last used
// YYYY-MM-DD HH:MM:SS UTC\n" with a size above 0; -1 when it does not.
inline std::time_t lastUseIn(const std::string& rest) {
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  const std::string middle = " bytes, last used ";
  if (i == 0 || rest[0] == '0' || rest.compare(i, middle.size(), middle) != 0) return -1;
  const char* date = rest.c_str() + i + middle.size();
  struct tm tm {};
  const char* end = ::strptime(date, "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || end - date != 19 || std::string(end) != " UTC\n") return -1;
  return ::timegm(&tm);
}

// The names in the directory `dir` but those starting with '.', sorted; none when it
// cannot be read.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace swarmtest
