#pragma once

// The trigram query that every match of a regular expression (the search engine's
// syntax: literals, escapes, classes, `.`, anchors, groups, alternation, repetition)
// satisfies, for the walk's filter to rule out the files that cannot hold one. Sound
// above all: what the parser does not read for sure (look-around, back-references,
// inline options, quoting, escapes it does not know) makes it require nothing, for
// that piece or the whole expression, never more. Letters are folded as the filter
// folds them, whatever the search's case. Internal to the index; no state.

#include <string>
#include <string_view>
#include <vector>

#include "index/TrigramQuery.h"

namespace swarmindex {

// What a match of `pattern` must hold; requires nothing when it cannot be read.
TrigramQuery queryOfRegex(std::string_view pattern);

// What a file must hold to hold a match of one of `texts` (`allTexts`: of every one),
// fixed texts or (`regex`) regular expressions.
TrigramQuery queryOfTexts(const std::vector<std::string>& texts, bool regex, bool allTexts);

}  // namespace swarmindex
