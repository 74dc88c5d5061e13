#include "index/Record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace swarmindex {
namespace {

FileRecord fileOf(const std::string& name, const std::string& content, std::uint64_t ino) {
  FileRecord f;
  f.name = name;
  f.stamp = Stamp{1, ino, content.size(), 1000 + static_cast<std::int64_t>(ino), 2000, 0100644};
  f.filter = TrigramFilter::of(trigramsOf(content));
  return f;
}

DirectoryRecord sample() {
  DirectoryRecord r;
  r.stamp = Stamp{1, 2, 4096, 5, 6, 040755};
  r.files.push_back(fileOf("a.txt", "hello world", 10));
  r.files.push_back(fileOf("b.txt", "", 11));
  r.files.push_back(fileOf("c with space", std::string(5000, 'x') + "needle", 12));
  r.files.push_back(fileOf("no filter", "", 13));
  r.files.back().filter.words.clear();
  return r;
}

bool sameFiles(const DirectoryRecord& a, const DirectoryRecord& b) {
  if (!(a.stamp == b.stamp) || a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].name != b.files[i].name || !(a.files[i].stamp == b.files[i].stamp) ||
        a.files[i].filter.words != b.files[i].filter.words)
      return false;
  }
  return true;
}

TEST(RecordTest, DecodesWhatItEncodes) {
  // Devices kept from no base and from one (the root's: files on other devices too).
  for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{0xfe00}}) {
    for (const DirectoryRecord& r : {DirectoryRecord{}, sample()}) {
      const auto back = decode(encode(r, base), base);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(sameFiles(r, *back)) << base;
    }
  }
}

// The view used for lookups reads the same files as decode, in place.
TEST(RecordTest, ViewFindsWhatDecodeFinds) {
  const std::string blob = encode(sample());
  RecordView view;
  ASSERT_TRUE(view.parse(blob));
  const auto needle = trigramsOf("needle");
  const auto absent = trigramsOf("qqqzzz");
  for (const FileRecord& f : sample().files) {
    const RecordView::File* v = view.find(f.name);
    ASSERT_NE(v, nullptr) << f.name;
    EXPECT_EQ(v->stamp, f.stamp);
    for (const auto& set : {needle, absent})
      for (std::uint32_t t : set) EXPECT_EQ(v->mayContain(t), f.filter.mayContain(t)) << f.name;
  }
  EXPECT_EQ(view.find("nope"), nullptr);
  EXPECT_FALSE(view.find("no filter")->mayContain(absent[0]) == false);
  std::string bad = blob;
  bad[bad.size() / 2] ^= 1;
  EXPECT_FALSE(view.parse(bad));
  EXPECT_TRUE(view.empty());
}

// Any damage to a record makes it absent: a changed byte anywhere (the checksum's
// own included), a record cut short or grown.
TEST(RecordTest, DamagedRecordIsAbsent) {
  const std::string good = encode(sample());
  for (size_t at : {size_t{0}, size_t{5}, good.size() / 2, good.size() - 5, good.size() - 1}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    EXPECT_FALSE(decode(bad).has_value()) << "byte " << at;
  }
  EXPECT_FALSE(decode(good.substr(0, good.size() - 1)).has_value());
  EXPECT_FALSE(decode(good + "x").has_value());
  EXPECT_FALSE(decode("").has_value());
  EXPECT_FALSE(decode("abc").has_value());
}

// The writer's merge: the new parts replace those of their names (of one name twice,
// the later), the others stay unless their names are gone; a damaged old record
// counts as none.
TEST(RecordTest, MergeReplacesFilesOfTheSameNameAndDropsNamesGone) {
  const Stamp now{1, 2, 8192, 50, 60, 040755};
  auto update = [] {
    return std::vector<EncodedFile>{encodeFile(fileOf("d.txt", "new file", 20)),
                                    encodeFile(fileOf("a.txt", "rewritten", 21)),
                                    encodeFile(fileOf("a.txt", "rewritten again", 22))};
  };
  struct Case {
    std::string old;
    std::vector<std::string> names;
  };
  const std::string good = encode(sample());
  const std::string damaged = good.substr(0, good.size() - 1);
  for (const Case& c : {Case{good, {"a.txt", "c with space", "d.txt", "no filter"}},
                        Case{damaged, {"a.txt", "d.txt"}}, Case{"", {"a.txt", "d.txt"}}}) {
    std::vector<EncodedFile> u = update();
    const auto merged =
        decode(merge(c.old, now, u, [](std::string_view n) { return n != "b.txt"; }));
    ASSERT_TRUE(merged.has_value());
    std::vector<std::string> names;
    for (const FileRecord& f : merged->files) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(merged->find("a.txt")->stamp.ino, 22u);
    EXPECT_EQ(merged->stamp, now);
    if (c.old == good) {
      EXPECT_EQ(merged->find("c with space")->filter.words,
                sample().find("c with space")->filter.words);
    }
  }
}

// The writer's merge in chunks: the files merge gives, in name order across the
// chunks, each chunk within the bound unless one file's part alone passes it.
TEST(RecordTest, MergeChunksKeepsTheMergedFilesInBoundedChunks) {
  const Stamp now{1, 2, 8192, 50, 60, 040755};
  std::vector<EncodedFile> update;
  for (int i = 0; i < 40; ++i)
    update.push_back(encodeFile(fileOf("n" + std::to_string(100 + i), "text " + std::to_string(i),
                                       static_cast<std::uint64_t>(30 + i))));
  const size_t onePart = update.front().bytes.size();
  const std::string old = encode(sample());
  auto gone = [](std::string_view n) { return n != "b.txt"; };
  std::vector<EncodedFile> copy = update;
  const auto whole = decode(merge(old, now, copy, gone));
  ASSERT_TRUE(whole.has_value());
  struct Case {
    size_t maxBytes;
    size_t leastChunks;
  };
  for (const Case& c : {Case{1, whole->files.size()}, Case{onePart * 3, 10}, Case{1 << 20, 1}}) {
    SCOPED_TRACE(c.maxBytes);
    copy = update;
    const std::vector<std::string> chunks = mergeChunks(old, now, copy, gone, c.maxBytes);
    EXPECT_GE(chunks.size(), c.leastChunks);
    DirectoryRecord joined;
    joined.stamp = now;
    for (const std::string& chunk : chunks) {
      const auto rec = decode(chunk);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->stamp, now);
      ASSERT_FALSE(rec->files.empty());
      if (rec->files.size() > 1) {
        size_t bytes = 0;
        for (const FileRecord& f : rec->files) bytes += encodeFile(f).bytes.size();
        EXPECT_LE(bytes, c.maxBytes);
      }
      joined.files.insert(joined.files.end(), rec->files.begin(), rec->files.end());
    }
    EXPECT_TRUE(sameFiles(joined, *whole));
  }
  // Nothing left: one empty record, which still says the directory has one.
  std::vector<EncodedFile> none;
  const std::vector<std::string> empty = mergeChunks(
      old, now, none, [](std::string_view) { return false; }, 1024);
  ASSERT_EQ(empty.size(), 1u);
  const auto rec = decode(empty[0]);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->files.empty());
}

}  // namespace
}  // namespace swarmindex
