#pragma once

// The two store commands, describeStores (--index-info) and dropStore (--index-drop),
// declared in Index.h for their callers, and the pieces of them worth their own name.
// Each call opens what it reads and closes it before it returns; the functions keep no
// state and may be called from any thread, though two drops of one store at once race
// on its files as two rm would. Internal to the index; not installed.

#include <string>
#include <string_view>

namespace swarmindex {

// `text` with each control byte (below 0x20, and 0x7f) written as \xHH and each
// backslash as \\: a path that holds a newline stays on its line, and no two
// paths read alike.
std::string escaped(std::string_view text);

// `path` made absolute against the working directory and cut to its plain form by
// its text alone ("." and ".." and repeated or trailing slashes taken out), as a
// store records its root; nothing on the way is looked up. False with `why` set when
// the working directory cannot be named.
bool lexicallyAbsolute(const std::string& path, std::string& out, std::string& why);

}  // namespace swarmindex
