/*
 * Checks the two halves of the results path without running a search: what the inbox stores for
 * matches and errors saved into it, and which entries the ordering state lets out, and when. The
 * inbox tests save through its sinks and look at what one take returns, including under eight
 * saving threads. The ordering tests skip the inbox and build entries by hand with chosen
 * positions and save numbers, so each expected sequence follows from those numbers alone.
 */
#include "executive/Results.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "filesystem/Error.h"

namespace {

using Results::Entry;
using Results::Inbox;
using Results::kNoPosition;
using Results::Order;

Entry match(std::uint64_t position, std::uint64_t seq, const std::string& path) {
  Entry e;
  e.position = position;
  e.seq = seq;
  e.text = path;
  return e;
}

Entry error(std::uint64_t position, std::uint64_t seq, const std::string& text) {
  // Only isError sets it apart from a match: kind keeps its default, so these entries suit
  // ordering checks, not checks of line().
  Entry e = match(position, seq, text);
  e.isError = true;
  return e;
}

std::vector<std::string> lines(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  // The prefix shows kind and order in one comparison; it uses text, not line(), so a path would
  // not appear.
  for (const Entry& e : entries) out.push_back((e.isError ? "E " : "M ") + e.text);
  return out;
}

TEST(InboxTest, KeepsTheOrderSavedAndTheErrorsPartsApart) {
  Inbox inbox;
  std::string a = "/t/a";
  inbox.matches().save(a);
  FileSystem::reportError(inbox.errors(), Report::Kind::fileError,
                          FileSystem::Error::ofErrno(EIO, "/t/b"), 7);
  inbox.errors().report(Report::Entry{Report::Kind::walkStopped, 0, "boom", {}, kNoPosition});
  std::vector<Entry> got = inbox.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].isError);
  EXPECT_EQ(got[0].line(), "/t/a");
  EXPECT_TRUE(got[1].isError);
  EXPECT_EQ(got[1].text, FileSystem::errorText(EIO));
  EXPECT_EQ(got[1].path, "/t/b");
  EXPECT_EQ(got[1].position, 7u);
  EXPECT_EQ(got[1].line(), FileSystem::errorText(EIO) + ": /t/b");
  EXPECT_EQ(got[1].kind, Report::Kind::fileError);
  EXPECT_FALSE(got[2].hasPath);
  EXPECT_EQ(got[2].kind, Report::Kind::walkStopped);
  EXPECT_EQ(got[2].line(), "the walk stopped: boom");
  EXPECT_LT(got[0].seq, got[1].seq);
  EXPECT_LT(got[1].seq, got[2].seq);
  EXPECT_TRUE(inbox.take().empty());
  // Still 1 after the take emptied the inbox: taking does not lower the count, and the two errors
  // never entered it.
  EXPECT_EQ(inbox.matchCount(), 1u);
}

// A match's texts are kept as a copy: the report's storage may be gone by the take.
TEST(InboxTest, KeepsAMatchsTextsPastTheReport) {
  Inbox inbox;
  {
    std::vector<std::uint32_t> held{1, 4, 9};
    Report::Entry e = Report::Entry::match("/t/a", 3);
    e.texts = held;
    inbox.matches().report(e);
    // Overwrites the three elements in place, so an entry that still pointed at this storage would
    // show 7, 7, 7.
    held.assign({7, 7, 7});
  }
  inbox.matches().report(Report::Entry::match("/t/b", 4));
  std::vector<Entry> got = inbox.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].texts, (std::vector<std::uint32_t>{1, 4, 9}));
  EXPECT_EQ(got[0].position, 3u);
  EXPECT_TRUE(got[1].texts.empty());
}

// The limit is met once, by exactly the save that makes the count, with many
// threads saving at once.
TEST(InboxTest, LimitIsMetOnceUnderConcurrentSaves) {
  Inbox inbox;
  std::atomic<int> calls{0};
  // Set before the threads start; 8 x 200 = 1600 saves pass 500 well before the end, and the later
  // ones must still be kept.
  inbox.onMatchCount(500, [&] { ++calls; });
  std::vector<std::thread> savers;
  for (int t = 0; t < 8; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string p = "/p";
        inbox.matches().save(p);
      }
    });
  }
  for (std::thread& t : savers) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(inbox.take().size(), 1600u);
}

TEST(OrderTest, InTheOrderSavedEverythingGoesOutAtOnceWithinTheLimit) {
  Order order(false, 2);
  order.add({match(5, 0, "a"), error(1, 1, "e1"), match(0, 2, "b")});
  // The mark 0 would hold back everything in walk order; here it has no effect, and positions 5,
  // 1, 0 do not reorder the entries.
  EXPECT_EQ(lines(order.ready(0)), (std::vector<std::string>{"M a", "E e1", "M b"}));
  EXPECT_TRUE(order.limitReached());
  order.add({error(9, 3, "e2"), match(9, 4, "c")});
  EXPECT_TRUE(order.rest().empty());
}

// In walk order an entry waits until every position below it is settled; equal
// positions keep the order saved; entries with no position come at the end.
TEST(OrderTest, WalkOrderReleasesWhatIsSettledByPositionThenSaveOrder) {
  Order order(true, 0);
  order.add({match(3, 0, "p3"), error(kNoPosition, 1, "stopped"), match(1, 2, "p1"),
             error(1, 3, "e1"), match(0, 4, "p0")});
  // The mark is exclusive: p0 at position 0 is not below 0.
  EXPECT_TRUE(order.ready(0).empty());
  EXPECT_EQ(lines(order.ready(2)), (std::vector<std::string>{"M p0", "M p1", "E e1"}));
  // A late entry is allowed here because its position, 2, is not below the mark already given.
  order.add({match(2, 5, "p2")});
  EXPECT_EQ(lines(order.ready(3)), (std::vector<std::string>{"M p2"}));
  EXPECT_EQ(lines(order.rest()), (std::vector<std::string>{"M p3", "E stopped"}));
}

// The first N matches in walk order, with the errors before the N-th and none after,
// whatever order they were saved in.
TEST(OrderTest, WalkOrderLimitKeepsTheErrorsBeforeTheLastMatch) {
  struct Case {
    const char* name;
    std::vector<Entry> saved;
  };
  const std::vector<Entry> inWalkOrder = {error(0, 0, "e0"), match(1, 1, "p1"), error(2, 2, "e2"),
                                          match(3, 3, "p3"), error(4, 4, "e4"), match(5, 5, "p5")};
  std::vector<Entry> reversed(inWalkOrder.rbegin(), inWalkOrder.rend());
  // Renumbered as an inbox would have done: p5 gets 0 and e0 gets 5, so save order runs against
  // walk order.
  for (size_t i = 0; i < reversed.size(); ++i) reversed[i].seq = i;
  const Case cases[] = {{"saved in walk order", inWalkOrder}, {"saved backwards", reversed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Order order(true, 2);
    std::vector<Entry> batch = c.saved;
    order.add(std::move(batch));
    // All six positions are below 6, yet p3 is the second match and closes the output: e4 and p5
    // stay out.
    EXPECT_EQ(lines(order.ready(6)), (std::vector<std::string>{"E e0", "M p1", "E e2", "M p3"}));
    EXPECT_TRUE(order.limitReached());
    EXPECT_TRUE(order.rest().empty());
  }
}

}  // namespace
