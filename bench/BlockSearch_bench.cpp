// Speed of the block-wise text search of the file system layer, against a per-line
// std::string::find over the same data, for texts that do not occur (the usual
// case: most searched files do not match, and they are read to their end); and the
// same search ignoring ASCII case, on the same texts.
//
//   BlockSearch_bench                 in-memory benchmarks only (~64 MiB of data)
//   BlockSearch_bench --with_file     also scanFile, plain reading and the ranged
//                                     scan of a 1 GiB temporary file under /tmp
//                                     (removed at exit)
//
// Figures are bytes per second of searched data, one thread, except for the ranged
// scan: the file split into ranges that 1, 4 or one per core threads take in turn,
// each with a scanner of its own, timed by the wall clock (threads are started in
// each iteration, a few microseconds against the tens of milliseconds of a scan).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "textsearch/RangeSplit.h"
#include "textsearch/TextScanner.h"

namespace {

constexpr size_t kDataSize = 64u << 20;
constexpr size_t kFileRepeats = 16;  // the file holds the data 16 times: 1 GiB

// The speed depends on how often the byte that the scanner picks from the text
// occurs in the data: '<' and '_' are common in C++, 'z' less so, 'j' hardly at all.
const char* const kAbsentTexts[] = {"<vectorx>", "zqxj_notthere", "return nullptr_x;",
                                    "zqxjnotthere", "jqxnotthere"};

// A small deterministic generator (xorshift64), so every run searches the same bytes.
class Rng {
 public:
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// About kDataSize bytes of C++-like source: includes, declarations, calls, control
// flow, comments, blank lines and now and then a very long line (a generated table
// or a minified literal), lines of varying length and indentation.
std::string makeSource() {
  static const char* const kIdents[] = {
      "buffer_", "count",    "file_name",  "result", "m_data",  "index",    "toSearch",
      "path",    "entry",    "kBlockSize", "value",  "offset_", "queue",    "worker",
      "scanner", "line_end", "pattern",    "tree",   "nodes",   "stat_buf", "handle"};
  static const char* const kTypes[] = {
      "int",         "size_t", "std::string", "std::vector<int>",
      "const char*", "bool",   "auto",        "std::map<int, char>"};
  static const char* const kHeaders[] = {"vector", "string", "map",       "memory",
                                         "mutex",  "cstdio", "algorithm", "sys/stat.h"};
  static const char* const kWords[] = {"the",  "block", "is",   "read", "into", "a",
                                       "file", "when",  "each", "line", "ends", "TODO:"};
  Rng rng;
  auto ident = [&] { return std::string(kIdents[rng.below(std::size(kIdents))]); };
  std::string out;
  out.reserve(kDataSize + 4096);
  while (out.size() < kDataSize) {
    std::string line(rng.below(4) * 2, ' ');
    switch (rng.below(12)) {
      case 0:
        line = "#include <" + std::string(kHeaders[rng.below(std::size(kHeaders))]) + ">";
        break;
      case 1:
      case 2:
        line += std::string(kTypes[rng.below(std::size(kTypes))]) + " " + ident() + " = " +
                ident() + "(" + ident() + ", " + std::to_string(rng.below(4096)) + ");";
        break;
      case 3:
        line += "if (" + ident() + " != nullptr && " + ident() + "->size() > " +
                std::to_string(rng.below(100)) + ") {";
        break;
      case 4:
        line += "for (size_t i = 0; i < " + ident() + ".size(); ++i) " + ident() + "[i] += i;";
        break;
      case 5: {
        line += "//";
        for (size_t w = rng.below(14); w > 0; --w) {
          line += ' ';
          line += kWords[rng.below(std::size(kWords))];
        }
        break;
      }
      case 6:
        line += "return " + ident() + ";";
        break;
      case 7:
        line += "}";
        break;
      case 8:
        line.clear();
        break;
      case 9:
        line += ident() + "." + ident() + "(std::move(" + ident() + "), \"" + ident() + "\");";
        break;
      case 10:
        line += "std::printf(\"%s: %d\\n\", " + ident() + ".c_str(), " + ident() + ");";
        break;
      default:
        if (rng.below(40) == 0) {
          // A long line: a table of numbers.
          line += "static const int kTable[] = {";
          for (size_t k = 200 + rng.below(3000); k > 0; --k)
            line += std::to_string(rng.below(65536)) + ",";
          line += "};";
        } else {
          line += "}  // namespace " + ident();
        }
        break;
    }
    out += line;
    out += '\n';
  }
  return out;
}

const std::string& sourceData() {
  static const std::string data = makeSource();
  return data;
}

const std::vector<std::string>& sourceLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> v;
    std::string_view rest = sourceData();
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) nl = rest.size();
      v.emplace_back(rest.substr(0, nl));
      rest.remove_prefix(nl == rest.size() ? nl : nl + 1);
    }
    return v;
  }();
  return lines;
}

bool textOccurs(const std::string& text) { return sourceData().find(text) != std::string::npos; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether `text` occurs in the data in any letter case.
bool textOccursInAnyCase(const std::string& text) {
  static const std::string data = lowered(sourceData());
  return data.find(lowered(text)) != std::string::npos;
}

void BM_ContainsText(benchmark::State& state, std::string text) {
  const std::string& data = sourceData();
  if (textOccurs(text)) state.SkipWithError("the text occurs in the data");
  FileSystem::TextScanner scanner(text);
  for (auto _ : state) {
    bool found = scanner.containsText(data.data(), data.size());
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

// The same, ignoring ASCII case: to be compared with containsText on the same texts.
void BM_ContainsTextIgnoringCase(benchmark::State& state, std::string text) {
  const std::string& data = sourceData();
  if (textOccursInAnyCase(text)) state.SkipWithError("the text occurs in the data");
  FileSystem::TextScanner scanner(text, FileSystem::CaseMode::ignoreAscii);
  for (auto _ : state) {
    bool found = scanner.containsText(data.data(), data.size());
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

// The baseline: the data already split into lines, std::string::find on each.
void BM_PerLineFind(benchmark::State& state, std::string text) {
  const std::vector<std::string>& lines = sourceLines();
  if (textOccurs(text)) state.SkipWithError("the text occurs in the data");
  for (auto _ : state) {
    bool found = false;
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) {
        found = true;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sourceData().size()));
}

// The ceiling of a memchr-driven search: one memchr over the data for a byte that
// never occurs in it.
void BM_MemchrAbsentByte(benchmark::State& state) {
  const std::string& data = sourceData();
  for (auto _ : state) {
    const void* hit = std::memchr(data.data(), '\x01', data.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

// ---------------------------------------------------------------------------
// The 1 GiB file, made on first use and removed at exit.

std::string tempDir;
std::string bigFile;

void removeBigFile() {
  if (tempDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(tempDir, ec);
}

const std::string& bigFilePath() {
  if (!bigFile.empty()) return bigFile;
  char tmpl[] = "/tmp/blocksearch_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  tempDir = tmpl;
  std::atexit(removeBigFile);
  std::string path = tempDir + "/big.cpp";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string& data = sourceData();
  for (size_t i = 0; fd >= 0 && i < kFileRepeats; ++i) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) {
        std::perror("write");
        std::exit(1);
      }
      done += static_cast<size_t>(n);
    }
  }
  if (fd < 0 || ::close(fd) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  bigFile = path;
  return bigFile;
}

void BM_ScanFile(benchmark::State& state, std::string text, FileSystem::CaseMode mode) {
  const std::string& path = bigFilePath();
  if (mode == FileSystem::CaseMode::exact ? textOccurs(text) : textOccursInAnyCase(text))
    state.SkipWithError("the text occurs in the data");
  FileSystem::TextScanner scanner(text, mode);
  for (auto _ : state) {
    FileSystem::ScanResult r = scanner.scanFile(path);
    if (r.outcome != FileSystem::ScanOutcome::notFound) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sourceData().size() * kFileRepeats));
}

// The ranged scan of the whole file: ranges of `rangeMiB` MiB handed out in offset
// order to `threads` threads through a shared counter.
void BM_ScanRanges(benchmark::State& state, std::string text) {
  const std::string& path = bigFilePath();
  if (textOccurs(text)) state.SkipWithError("the text occurs in the data");
  const int threads = static_cast<int>(state.range(0));
  const off_t rangeSize = static_cast<off_t>(state.range(1)) << 20;
  std::vector<std::unique_ptr<FileSystem::TextScanner>> scanners;
  for (int t = 0; t < threads; ++t)
    scanners.push_back(std::make_unique<FileSystem::TextScanner>(text));
  for (auto _ : state) {
    FileSystem::OpenedFile file = scanners[0]->open(path);
    FileSystem::RangeSplit split(file.fd.get(), file.size, rangeSize);
    std::atomic<size_t> next{0};
    auto work = [&](FileSystem::TextScanner& scanner) {
      for (size_t i; (i = next.fetch_add(1)) < split.count();) split.scan(i, scanner);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work, std::ref(*scanners[t]));
    work(*scanners[0]);
    for (std::thread& th : pool) th.join();
    FileSystem::ScanResult r = split.outcome();
    if (r.outcome != FileSystem::ScanOutcome::notFound) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sourceData().size() * kFileRepeats));
}

// Reading alone, in blocks of the scanner's size: what any search of the file costs.
void BM_ReadFileOnly(benchmark::State& state) {
  const std::string& path = bigFilePath();
  std::vector<char> buf(FileSystem::TextScanner::kDefaultBlockSize);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sourceData().size() * kFileRepeats));
}

void registerBenchmarks(bool withFile) {
  for (const char* text : kAbsentTexts) {
    benchmark::RegisterBenchmark((std::string("containsText/") + text).c_str(), BM_ContainsText,
                                 std::string(text))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("perLineFind/") + text).c_str(), BM_PerLineFind,
                                 std::string(text))
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* text : kAbsentTexts) {
    benchmark::RegisterBenchmark((std::string("containsTextIgnoringCase/") + text).c_str(),
                                 BM_ContainsTextIgnoringCase, std::string(text))
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("memchrAbsentByte", BM_MemchrAbsentByte)
      ->Unit(benchmark::kMillisecond);
  if (!withFile) return;
  benchmark::RegisterBenchmark("readFileOnly/1GiB", BM_ReadFileOnly)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  for (const char* text : kAbsentTexts) {
    benchmark::RegisterBenchmark((std::string("scanFile/1GiB/") + text).c_str(), BM_ScanFile,
                                 std::string(text), FileSystem::CaseMode::exact)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  for (const char* text : kAbsentTexts) {
    benchmark::RegisterBenchmark((std::string("scanFile/1GiB/ignoringCase/") + text).c_str(),
                                 BM_ScanFile, std::string(text), FileSystem::CaseMode::ignoreAscii)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  auto ranged = benchmark::RegisterBenchmark("scanRanges/1GiB/zqxjnotthere", BM_ScanRanges,
                                             std::string("zqxjnotthere"));
  ranged->ArgNames({"threads", "rangeMiB"})->Unit(benchmark::kMillisecond)->MinTime(2.0);
  ranged->UseRealTime();
  for (int threads : {1, 4, cores})
    for (int rangeMiB : {4, 8, 16}) ranged->Args({threads, rangeMiB});
}

}  // namespace

int main(int argc, char** argv) {
  // --with_file is ours; everything else goes to the benchmark library.
  bool withFile = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--with_file") == 0)
      withFile = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  registerBenchmarks(withFile);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
