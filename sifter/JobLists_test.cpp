#include "sifter/JobLists.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace {

using finder::Job;
using finder::JobLists;

// A tree of jobs with the pre-order number of each: `jobs[i]` is number i.
struct Tree {
  std::vector<std::unique_ptr<Job>> jobs;

  // Adds the job that is subdirectory number `index` of `parent`. A test adds the
  // jobs in pre-order, so that their numbers are the pre-order.
  Job* add(Job* parent, size_t index) {
    jobs.push_back(std::make_unique<Job>(parent, index));
    return jobs.back().get();
  }
};

// The start with a fan of leaves, then a chain 40 levels deep whose every level has a
// leaf before and after the way down, then more leaves of the start: keys compare as
// the pre-order numbers do for jobs down to the levels keys hold, on one branch or on
// branches that part anywhere; below those levels, jobs on one way down compare equal.
TEST(JobOrder, KeysAreThePreOrderDownToTheirLevels) {
  constexpr int kLevels = 40;
  Tree t;
  Job* root = t.add(nullptr, 0);
  for (size_t i = 0; i < 3; ++i) t.add(root, i);
  Job* at = t.add(root, 3);
  // Pre-order: each level's first leaf, then the level below; the second leaves are
  // numbered on the way back up.
  std::vector<Job*> chain{at};
  for (int level = 0; level < kLevels; ++level) {
    t.add(at, 0);
    at = t.add(at, 1);
    chain.push_back(at);
  }
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) t.add(*it, 2);
  for (size_t i = 4; i < 6; ++i) t.add(root, i);

  const size_t n = t.jobs.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const Job& a = *t.jobs[i];
      const Job& b = *t.jobs[j];
      if (a.depth > Job::kKeyLevels || b.depth > Job::kKeyLevels) continue;
      ASSERT_EQ(a.key < b.key, i < j) << i << " and " << j;
    }
  }
  EXPECT_EQ(chain[Job::kKeyLevels]->key, chain.back()->key);
}

// A taker whose own stack is empty claims the top that comes first in pre-order
// among the other stacks, again and again, and leaves the jobs someone claimed
// directly; its own stack's top goes before any other.
TEST(JobLists, TakeClaimsTheEarliestTopOfTheOtherStacks) {
  Tree t;
  Job* root = t.add(nullptr, 0);
  Job* a = t.add(root, 0);
  Job* a0 = t.add(a, 0);
  Job* a1 = t.add(a, 1);
  Job* b = t.add(root, 1);
  Job* b0 = t.add(b, 0);
  Job* c = t.add(root, 2);
  JobLists lists;
  lists.push(3, std::vector<Job*>{b0});
  lists.push(1, std::vector<Job*>{c});
  lists.push(2, std::vector<Job*>{a0, a1});
  ASSERT_TRUE(a1->claim());  // claimed directly: its entry is dropped by a taker
  lists.remove(*a1);
  std::vector<Job*> taken;
  while (Job* job = lists.take(0, 4)) taken.push_back(job);
  EXPECT_EQ(taken, (std::vector<Job*>{a0, b0, c}));
  EXPECT_EQ(lists.queued(), 0);

  lists.push(2, std::vector<Job*>{t.add(c, 0)});
  Job* mine = t.add(c, 1);
  lists.push(1, std::vector<Job*>{mine});
  EXPECT_EQ(lists.take(1, 4), mine);
}

}  // namespace
