#include "index/Record.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "utility/AsciiFold.h"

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

// Any damage to a record makes it absent: a changed byte anywhere (the checksum's
// own included), a record cut short or grown.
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
  const std::vector<std::string> empty =
      mergeChunks(old, now, none, [](std::string_view) { return false; }, 1024);
  ASSERT_EQ(empty.size(), 1u);
  const auto rec = decode(empty[0]);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->files.empty());
}

// The filter folds with the search's own fold (MyUtil::foldByte, held to C tolower by
// its own test): every byte value, so that -i never folds a byte the filter keeps.
TEST(TrigramTest, FoldsAsciiLettersOnly) {
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const std::uint32_t folded = MyUtil::foldByte(b);
    EXPECT_EQ(trigramsOf(std::string(3, static_cast<char>(b))),
              std::vector<std::uint32_t>{folded << 16 | folded << 8 | folded})
        << c;
  }
  EXPECT_EQ(trigramsOf("AbC"), trigramsOf("aBc"));
  EXPECT_NE(trigramsOf("\xc3\x84xy"), trigramsOf("\xe3\xa4xy"));
  EXPECT_TRUE(trigramsOf("ab").empty());
  EXPECT_EQ(trigramsOf("aaaaaa").size(), 1u);
}

// Every trigram put in is found; of those not put in, about the stated rate is.
TEST(TrigramTest, FilterHasNoFalseNegativesAndAboutItsFalsePositiveRate) {
  struct Case {
    size_t count;
    double bitsPerTrigram;
    double least, most;  // the share of absent trigrams let through
  };
  // 5,201 and 9,637 trigrams take 32,768 bits: a whole power of two of words.
  for (const Case& c : {Case{1, TrigramFilter::kBitsPerTrigram, 0, 1},
                        Case{50, TrigramFilter::kBitsPerTrigram, 0, 1},
                        Case{5201, TrigramFilter::kBitsPerTrigram, 0.05, 0.09},
                        Case{4000, TrigramFilter::kBitsPerTrigram, 0.05, 0.09},
                        Case{9637, TrigramFilter::kSmallBitsPerTrigram, 0.15, 0.21},
                        Case{7000, TrigramFilter::kSmallBitsPerTrigram, 0.15, 0.21}}) {
    std::mt19937 rng(7);
    std::vector<std::uint32_t> in;
    for (size_t i = 0; i < c.count; ++i) in.push_back(rng() & 0xFFFFFF);
    std::sort(in.begin(), in.end());
    in.erase(std::unique(in.begin(), in.end()), in.end());
    const TrigramFilter f = TrigramFilter::of(in, c.bitsPerTrigram);
    for (std::uint32_t t : in) ASSERT_TRUE(f.mayContain(t)) << c.count;
    int positives = 0;
    const int probes = 20000;
    for (int i = 0; i < probes; ++i) {
      const std::uint32_t t = rng() & 0xFFFFFF;
      if (!std::binary_search(in.begin(), in.end(), t) && f.mayContain(t)) ++positives;
    }
    EXPECT_LE(positives, probes * c.most) << c.count;
    EXPECT_GE(positives, probes * c.least) << c.count;
  }
}

// A filter built from the bytes as they pass, in blocks of any size, holds every
// trigram of the bytes (across the blocks' edges too), folded down to the size its
// distinct trigrams need; one that would be too large is none.
std::string printable(size_t size, std::mt19937& rng) {
  std::string text;
  // Mostly printable ASCII, with every other byte value among it: bytes that fold
  // and bytes that only look like letters in their low seven bits (0xC1, 0xDA).
  for (size_t i = 0; i < size; ++i)
    text.push_back(static_cast<char>(i % 16 == 0 ? rng() % 256 : ' ' + rng() % 95));
  return text;
}

std::optional<TrigramFilter> built(const std::string& text, size_t block, size_t maxBytes) {
  FilterBuilder b;
  b.start(text.size());
  for (size_t at = 0; at < text.size(); at += block)
    b.add(text.data() + at, std::min(block, text.size() - at));
  return b.finish(maxBytes);
}

// A filter built from the bytes as they pass, in blocks of any size, holds every
// trigram of the bytes (across the blocks' edges too), folded down to the size its
// distinct trigrams need; one that would be too large is none.
TEST(TrigramTest, BuilderHoldsEveryTrigramOfTheBytesWhateverTheBlocks) {
  std::mt19937 rng(11);
  const std::string text = printable(20000, rng);
  const std::vector<std::uint32_t> all = trigramsOf(text);
  std::vector<std::uint64_t> first;
  for (const bool generic : {false, true}) {
    FilterBuilder::useGenericLoops(generic);
    for (size_t block : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4096}, text.size()}) {
      const auto f = built(text, block, text.size());
      ASSERT_TRUE(f.has_value());
      // Sized by an estimate of the distinct trigrams, and a little more for folding
      // unevenly (below).
      const double least = static_cast<double>(TrigramFilter::bytesFor(all.size()));
      EXPECT_GT(static_cast<double>(f->words.size() * 8), least * 0.99) << block;
      EXPECT_LT(static_cast<double>(f->words.size() * 8), least * 1.16) << block;
      for (std::uint32_t t : all) ASSERT_TRUE(f->mayContain(t)) << block;
      // The same bits however the bytes come (no trigram more or less at any edge) and
      // whichever loops take them.
      if (first.empty()) first = f->words;
      EXPECT_EQ(f->words, first) << block << (generic ? " generic" : "");
    }
  }
  FilterBuilder::useGenericLoops(false);
  // Folded unevenly (2,048 words into about 1,950; a small file's 512 into about 160),
  // still within the rate.
  for (const auto& [bytes, most] : {std::pair{text, 0.09}, std::pair{printable(3000, rng), 0.21}}) {
    const std::vector<std::uint32_t> in = trigramsOf(bytes);
    const auto f = built(bytes, 4096, bytes.size());
    ASSERT_TRUE(f.has_value());
    int positives = 0;
    const int probes = 20000;
    for (int i = 0; i < probes; ++i) {
      const std::uint32_t t = rng() & 0xFFFFFF;
      if (!std::binary_search(in.begin(), in.end(), t) && f->mayContain(t)) ++positives;
    }
    EXPECT_LT(positives, probes * most) << bytes.size();
  }
  EXPECT_FALSE(built(text, 4096, 1024).has_value());
  FilterBuilder b;
  b.start(2);
  b.add("ab", 2);  // no trigram at all
  const auto none = b.finish(1024);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->mayContain(trigramsOf("abc")[0]));
}

// Past the trigrams the largest filter holds at its rate, a file shares the largest
// filter, still with every trigram; past a quarter let through, it has none.
TEST(TrigramTest, BuilderOfManyTrigramsFillsTheLargestFilterThenGivesNone) {
  std::mt19937 rng(12);
  const std::string many = printable(140000, rng);  // 113,339 distinct
  const auto f = built(many, 65536, many.size());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->words.size() * 64, TrigramFilter::kMaxBits);
  for (std::uint32_t t : trigramsOf(many)) ASSERT_TRUE(f->mayContain(t));
  const std::string tooMany = printable(390000, rng);  // 237,694
  EXPECT_FALSE(built(tooMany, 65536, tooMany.size()).has_value());
}

}  // namespace
}  // namespace swarmindex
