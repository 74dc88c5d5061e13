/*
 * Pins the exact bytes of the --json lines and of Summary's stats line, so a change in key order,
 * spacing or number format fails here. The UTF-8 and base64 helpers are tested on their own first,
 * since the form of every path in those lines rests on them. The summary tests fill one Counts and
 * alter it step by step, so each later expectation also depends on the values set before it.
 */
#include "executive/Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace {

TEST(JsonTest, Utf8Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "src/a.h", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"the largest code point", "\xf4\x8f\xbf\xbf", true},
      {"a lone continuation byte", "a\x80", false},
      {"an overlong slash", "\xc0\xaf", false},
      {"an overlong three-byte form", "\xe0\x80\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short", "\xe2\x82", false},
      {"Latin-1", "caf\xe9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json::validUtf8(c.bytes), c.valid);
  }
}

// Only the view's bytes count: a sequence that the bytes after the view would
// complete is cut short there.
TEST(JsonTest, Utf8ValidityWithinTheView) {
  const std::string whole = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  ASSERT_TRUE(Json::validUtf8(whole));
  // The view ends after C3 at 4, and after one, two and three bytes of the four-byte sequence at
  // 7, 8 and 9.
  for (size_t end : {4, 7, 8, 9}) {
    SCOPED_TRACE(end);
    EXPECT_FALSE(Json::validUtf8(std::string_view(whole).substr(0, end)));
  }
}

TEST(JsonTest, Base64OfTheStandardVectors) {
  // The lengths cover all three remainders modulo 3. The last case has bytes above 7F, which would
  // spoil the neighbouring digits if they were sign-extended.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x01", "//4B"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Json::base64(in), out) << in;
}

TEST(JsonTest, LinesInTheirFormKeysInOrder) {
  EXPECT_EQ(Json::matchLine("a/\"b\".h"), "{\"type\":\"match\",\"path\":{\"text\":\"a/\\\"b\\\".h\"}}\n");
  // E9 announces a three-byte form but ends the path, so the path is not valid UTF-8; its six
  // bytes make eight digits without padding.
  EXPECT_EQ(Json::matchLine("a/caf\xe9"), "{\"type\":\"match\",\"path\":{\"bytes\":\"YS9jYWbp\"}}\n");
  const std::uint32_t texts[] = {0, 2, 100000};
  EXPECT_EQ(Json::matchLine("a.h", texts),
            "{\"type\":\"match\",\"path\":{\"text\":\"a.h\"},\"texts\":[0,2,100000]}\n");
  EXPECT_EQ(Json::matchLine("a.h", std::span<const std::uint32_t>()),
            "{\"type\":\"match\",\"path\":{\"text\":\"a.h\"},\"texts\":[]}\n");
  EXPECT_EQ(Json::errorLine("Input/output error", "/t/x", true),
            "{\"type\":\"error\",\"path\":{\"text\":\"/t/x\"},\"message\":\"Input/output error\"}\n");
  EXPECT_EQ(Json::errorLine("the walk stopped: x", "", false),
            "{\"type\":\"error\",\"path\":null,\"message\":\"the walk stopped: x\"}\n");
  // ruledOut is left unset here, and the expected line has no "ruled_out" key.
  Summary::Counts c;
  c.found = 3;
  c.searched = 2;
  c.bytesRead = 1000;
  c.matching = 1;
  c.errors = 1;
  c.cutShort = 1;
  c.elapsedSeconds = 0.5;
  c.complete = false;
  c.stoppedBy = Summary::StopReason::timeout;
  EXPECT_EQ(Json::summaryLine(c),
            "{\"type\":\"summary\",\"found\":3,\"searched\":2,\"bytes_read\":1000,\"matching\":1,"
            "\"errors\":1,\"cut_short\":1,\"elapsed_s\":0.5,\"complete\":false,"
            "\"stopped_by\":\"timeout\"}\n");
  c.stoppedBy = Summary::StopReason::none;
  // The brace in the searched text also shows that "stopped_by" is the last key.
  EXPECT_NE(Json::summaryLine(c).find("\"stopped_by\":null}"), std::string::npos);
  // With --index, the files the index ruled out follow the found ones, even when none.
  for (std::uint64_t ruledOut : {0ull, 31822ull}) {
    // A set value of 0 must still print the key; only an unset one leaves it out.
    c.ruledOut = ruledOut;
    // With a start position of 0, rfind can match only at the front, so the result 0 means the
    // line begins with this text.
    EXPECT_EQ(Json::summaryLine(c).rfind("{\"type\":\"summary\",\"found\":3,\"ruled_out\":" +
                                             std::to_string(ruledOut) + ",\"searched\":2,",
                                         0),
              0u)
        << Json::summaryLine(c);
  }
}

TEST(SummaryTest, StatsLineInTheProgressLinesStyle) {
  Summary::Counts c;
  c.found = 31749;
  c.searched = 31749;
  // A megabyte is a million bytes here: 410 MB, where units of 1,048,576 would give 391.
  c.bytesRead = 410'123'456;
  c.matching = 20425;
  // Seconds are cut to hundredths, not rounded: 0.1999 prints as 0.19, not 0.20.
  c.elapsedSeconds = 0.1999;
  EXPECT_EQ(Summary::statsLine(c),
            "search: 31,749 found, 31,749 searched, 410 MB read, 20,425 matching, 0 errors, 0.19 s");
  // Small counts stay in bytes, a single error takes the singular, and the "cut short" part,
  // absent from the line above, appears.
  c.bytesRead = 999;
  c.errors = 1;
  c.cutShort = 2;
  c.elapsedSeconds = 12.05;
  EXPECT_EQ(Summary::statsLine(c),
            "search: 31,749 found, 31,749 searched, 999 bytes read, 20,425 matching, 1 error, 2 cut "
            "short, 12.05 s");
  c.found = 1;
  c.ruledOut = 31822;
  EXPECT_EQ(Summary::statsLine(c),
            "search: 1 found, 31,822 ruled out by the index, 31,749 searched, 999 bytes read, "
            "20,425 matching, 1 error, 2 cut short, 12.05 s");
}

}  // namespace
