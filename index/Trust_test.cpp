/*
 * Pins the arithmetic by which recorded file stamps are judged, from raw seconds and nanoseconds
 * up to the gap a stamp needs and the fate of records when the clock offset moves. Times, stat
 * structures and kernel values are written by hand, so the expected results come from the tables.
 * Most tests loop over such a table with non-fatal checks, so one run reports every wrong row. An
 * empty optional among the expected values means that the function must give no answer, not zero.
 * The tests share constants but no state, and may run in any order.
 */
#include "index/Trust.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace swarmindex {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kSecond = 1'000'000'000;

TEST(Trust, TimesThatDoNotFitInNanosecondsAreRefused) {
  // `ns` is the expected total, empty where nanosOf must refuse. Nanoseconds count forward from
  // the second even before 1970, so -1 s with 999'999'999 ns is -1'000'000'000 + 999'999'999 = -1.
  // Values outside 0 to 999'999'999 are refused, not carried into the seconds.
  struct Case {
    std::int64_t sec, nsec;
    std::optional<std::int64_t> ns;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1'700'000'000, 5, 1'700'000'000 * kSecond + 5},
      {-1, 999'999'999, -1},  // before 1970: a second back, then nearly all of it again
      {9'223'372'036, 854'775'807, kMax},
      {9'223'372'036, 854'775'808, std::nullopt},  // the first nanosecond of 2262 that overflows
      {10'413'792'000, 0, std::nullopt},           // 2300
      {-9'223'372'036, -854'775'808 + 1'000'000'000, -9'223'372'036 * kSecond + 145'224'192},
      {-9'223'372'037, 0, std::nullopt},  // 1677
      {kMax, 0, std::nullopt},
      {kMin, 0, std::nullopt},
      {5, -1, std::nullopt},
      {5, kSecond, std::nullopt},
  };
  for (const Case& c : cases) {
    std::int64_t out = 12345;
    const bool ok = nanosOf(c.sec, c.nsec, out);
    EXPECT_EQ(ok, c.ns.has_value()) << c.sec << " s " << c.nsec << " ns";
    // Both conditions are needed because the check above does not end the test: a wrongly accepted
    // row has no expected value to dereference, and a refused one has no result to compare.
    if (ok && c.ns) {
      EXPECT_EQ(out, *c.ns) << c.sec << " s " << c.nsec << " ns";
    }
  }
}

TEST(Trust, StampsOfTimesPast2262AreNotMade) {
  struct stat st {};
  st.st_dev = 7;
  st.st_ino = 8;
  st.st_size = 9;
  st.st_mode = 0100644;
  st.st_mtim = {1'700'000'000, 1};
  st.st_ctim = {1'700'000'001, 2};
  Stamp s;
  ASSERT_TRUE(stampFrom(st, s));
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s, (Stamp{7, 8, 9, 1'700'000'000 * kSecond + 1, 1'700'000'001 * kSecond + 2, 0100644}));
  st.st_mtim.tv_sec = 10'413'792'000;
  EXPECT_FALSE(stampFrom(st, s));
  // The modification time is put back in range, so that the change time alone must cause the next
  // refusal.
  st.st_mtim.tv_sec = 1;
  st.st_ctim.tv_sec = 10'413'792'000;
  EXPECT_FALSE(stampFrom(st, s));

  struct statx sx {};
  sx.stx_dev_major = 0;
  sx.stx_dev_minor = 7;
  sx.stx_mtime = {10'413'792'000, 0, 0};
  EXPECT_FALSE(stampFrom(sx, s));
  // Four different numbers, so that swapped times or swapped fields would show: 3 s and 4 ns must
  // give 3'000'000'004.
  sx.stx_mtime = {3, 4, 0};
  sx.stx_ctime = {5, 6, 0};
  ASSERT_TRUE(stampFrom(sx, s));
  EXPECT_EQ(s.mtimeNs, 3 * kSecond + 4);
  EXPECT_EQ(s.ctimeNs, 5 * kSecond + 6);
}

TEST(Trust, KindsByFileSystemType) {
  const std::vector<std::pair<unsigned long, FsKind>> cases = {
      {0xEF53, FsKind::fine},       {0x58465342, FsKind::fine},    {0x9123683E, FsKind::fine},
      {0x794C7630, FsKind::layered}, {0x01021994, FsKind::memory},  {0x858458F6, FsKind::memory},
      {0x4D44, FsKind::unkept},     {0x2011BAB0, FsKind::unkept},  {0x786F4256, FsKind::unkept},
      {0x5346544E, FsKind::unkept}, {0x6969, FsKind::network},     {0x65735546, FsKind::network},
      {0x01021997, FsKind::network}, {0xF2F52010, FsKind::coarse}, {0x12345678, FsKind::coarse},
  };
  // The casts make a failure print both kinds as integers; std::hex affects the type in the
  // message.
  for (const auto& [type, kind] : cases)
    EXPECT_EQ(static_cast<int>(kindOfType(type)), static_cast<int>(kind)) << std::hex << type;
}

TEST(Trust, WritebackSettleFromTheKernelsValues) {
  struct Case {
    std::int64_t expireCs, intervalCs;
    std::optional<std::int64_t> ns;
  };
  // The inputs are hundredths of a second, and ten seconds are added to their sum: 60000 and 500
  // give 600 + 5 + 10 = 615 s. A zero expiry is valid, a zero interval is not.
  const std::vector<Case> cases = {
      {60000, 500, 615 * kSecond},
      {3000, 500, 45 * kSecond},
      {0, 1, 10 * kSecond + 10'000'000},
      {3000, 0, std::nullopt},  // periodic writeback off: a dirty page may stay dirty
      {-1, 500, std::nullopt},
      {3000, -5, std::nullopt},
      {kMax, kMax, 2 * 24 * 3600 * kSecond + 10 * kSecond},  // capped, not overflowed
  };
  for (const Case& c : cases)
    EXPECT_EQ(settleOf(c.expireCs, c.intervalCs), c.ns) << c.expireCs << " " << c.intervalCs;
}

// Which gap a stamp needs on each kind, with and without a writeback settle.
TEST(Trust, GapForAStampOnAKind) {
  // kWhole has no fraction of a second and kFrac has one, which is what gapFor's choice between
  // the fine and the coarse gap turns on.
  constexpr std::int64_t kWhole = 1'700'000'000 * kSecond;
  constexpr std::int64_t kFrac = kWhole + 123'456'789;
  const std::optional<std::int64_t> settle615 = 615 * kSecond, settle1 = kSecond, none;
  struct Case {
    const char* what;
    FsKind kind;
    std::int64_t mtime, ctime;
    std::optional<std::int64_t> settle, gap;
  };
  // On a fine kind the coarse gap applies only when both times are whole seconds; one fraction is
  // enough for the fine gap. Coarse, layered and network kinds take the settle when it exceeds
  // their own gap, and have no gap without a settle. Unkept and memory kinds have none even with
  // one.
  const std::vector<Case> cases = {
      {"fine, nanoseconds", FsKind::fine, kFrac, kFrac, none, kFineGapNs},
      {"fine, whole seconds (128-byte inodes)", FsKind::fine, kWhole, kWhole, none, kCoarseGapNs},
      {"fine, whole mtime only (set by touch)", FsKind::fine, kWhole, kFrac, none, kFineGapNs},
      {"fine, whole ctime only", FsKind::fine, kFrac, kWhole, none, kFineGapNs},
      {"fine, whole seconds before 1970", FsKind::fine, -5 * kSecond, -kSecond, none,
       kCoarseGapNs},
      {"fine ignores the settle", FsKind::fine, kFrac, kFrac, settle615, kFineGapNs},
      {"coarse, settle", FsKind::coarse, kFrac, kFrac, settle615, 615 * kSecond},
      {"coarse, short settle", FsKind::coarse, kFrac, kFrac, settle1, kCoarseGapNs},
      {"coarse, writeback off", FsKind::coarse, kFrac, kFrac, none, none},
      {"layered, nanoseconds", FsKind::layered, kFrac, kFrac, settle1, kSecond},
      {"layered, whole seconds", FsKind::layered, kWhole, kWhole, settle1, kCoarseGapNs},
      {"layered, settle", FsKind::layered, kWhole, kWhole, settle615, 615 * kSecond},
      {"layered, writeback off", FsKind::layered, kFrac, kFrac, none, none},
      {"network", FsKind::network, kFrac, kFrac, settle615, kNetworkGapNs},
      {"network, longer settle", FsKind::network, kFrac, kFrac, 2 * kNetworkGapNs,
       2 * kNetworkGapNs},
      {"network, writeback off", FsKind::network, kFrac, kFrac, none, none},
      {"unkept", FsKind::unkept, kFrac, kFrac, settle615, none},
      {"memory", FsKind::memory, kFrac, kFrac, settle615, none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gapFor(c.kind, c.mtime, c.ctime, c.settle), c.gap) << c.what;
}

TEST(Trust, RecordsOfRunsWithALaterClockOffsetAreDropped) {
  constexpr std::int64_t kOffset = 1'700'000'000 * kSecond;
  struct Case {
    const char* what;
    std::int64_t recorded, now;
    bool kept;
  };
  // The limit is inclusive: a clock offset back by exactly kClockSlackNs keeps the records, one
  // nanosecond more drops them. The rows at kMax and kMin need a comparison that does not
  // overflow, since kOffset - kMin does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"the same", kOffset, kOffset, true},
      {"forward (a later boot)", kOffset, kOffset + 3600 * kSecond, true},
      {"back by jitter", kOffset, kOffset - kClockSlackNs, true},
      {"back past the jitter", kOffset, kOffset - kClockSlackNs - 1, false},
      {"back an hour", kOffset, kOffset - 3600 * kSecond, false},
      {"at the top", kMax, kMax, true},
      {"now at the top", kOffset, kMax, true},
      {"recorded at the top", kMax, kOffset, false},
      {"at the bottom", kMin, kMin, true},
      {"recorded at the bottom", kMin, kOffset, true},
  };
  for (const Case& c : cases) EXPECT_EQ(recordsOutliveClock(c.recorded, c.now), c.kept) << c.what;
}

}  // namespace
}  // namespace swarmindex
