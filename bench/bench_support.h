// What the benchmarks share: timing, medians, the peak memory one run needs
// (measured in a child process), checksums of what a run made, and the
// harness that runs a list of named variants round-robin and prints one
// table of them.
//
// A query benchmark is a list of variants, each one lambda that does what an
// application does (run the query, read every value into the application's
// own structs, release the library's result) and returns the structs. The
// harness times each call, digests the structs after the clocks stop, checks
// that every variant made the same rows, and walks the list for the table.
// Adding a way of reading the same rows is one more entry in that list.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace bench {

inline double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline double timevalSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User + system CPU time of this process so far. The server runs in other
// processes and the peak-memory children are not counted (RUSAGE_SELF
// leaves children out), so this is the client's own work.
inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return timevalSeconds(usage.ru_utime) + timevalSeconds(usage.ru_stime);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A "--NAME N" option of a benchmark and where its number goes.
struct NumberOption {
  const char* name;
  long* value;
};

// Reads the command line into the options, each a positive number. False,
// after the usage line on standard error, for anything else.
inline bool readOptions(int argc, char** argv, std::initializer_list<NumberOption> options) {
  for (int i = 1; i < argc; ++i) {
    const NumberOption* option = nullptr;
    for (const NumberOption& candidate : options)
      if (!std::strcmp(argv[i], candidate.name)) option = &candidate;
    if (option && i + 1 < argc && (*option->value = std::atol(argv[++i])) > 0) continue;
    std::fprintf(stderr, "usage: %s", argv[0]);
    for (const NumberOption& candidate : options) std::fprintf(stderr, " [%s N]", candidate.name);
    std::fprintf(stderr, " (N above 0)\n");
    return false;
  }
  return true;
}

// Frees what the variant before left in the allocator's caches. Without it
// the next variant's first large allocation pays for merging the millions of
// small chunks that the previous result freed, so each variant would be
// charged for the garbage of the one before it.
inline void settleAllocator() { malloc_trim(0); }

// Reads a "Vm...:  N kB" line of /proc/self/status, in bytes.
inline long statusBytes(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (!std::strncmp(line, key, n)) kb = std::atol(line + n + 1);
  std::fclose(f);
  return kb * 1024;
}

// The peak memory that one run needs, in bytes, measured in a child process
// so that neither the other variants nor memory the allocator kept from
// earlier rounds hides it: the child resets its resident high-water mark,
// runs once, and reports how far the mark rose above where it started. A
// child that shares a connection with the parent uses it while the parent
// waits, so the two never speak on it at once. -1 when it could not be
// measured.
template <class F>
double peakBytes(F&& run) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    malloc_trim(0);  // give back what the parent freed, so new memory shows
    long base = statusBytes("VmRSS:");
    run();
    double bytes = static_cast<double>(statusBytes("VmHWM:") - base);
    ssize_t ignored = write(fds[1], &bytes, sizeof bytes);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  double bytes = -1;
  if (child < 0 || read(fds[0], &bytes, sizeof bytes) != sizeof bytes) bytes = -1;
  close(fds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return bytes;
}

// A 64-bit checksum of what a run made, so that two variants are compared
// only when they did the same work. Fed field by field; a text or byte
// buffer adds its length first, so that ("ab", "c") and ("a", "bc") differ.
class Checksum {
 public:
  void addBytes(const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    mix(length);
    for (; length >= 8; p += 8, length -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      mix(word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, length);
    mix(tail);
  }
  void add(std::string_view text) { addBytes(text.data(), text.size()); }
  void add(std::span<const std::byte> bytes) { addBytes(bytes.data(), bytes.size()); }
  template <class T>
    requires std::is_arithmetic_v<T>
  void add(T number) {
    std::uint64_t word = 0;
    std::memcpy(&word, &number, sizeof number);
    mix(word);
  }
  template <class Clock, class Duration>
  void add(std::chrono::time_point<Clock, Duration> time) {
    add(static_cast<std::int64_t>(time.time_since_epoch().count()));
  }
  std::uint64_t value() const { return h_; }

 private:
  void mix(std::uint64_t word) {
    h_ = (h_ ^ word) * 0x100000001b3ULL;
    h_ ^= h_ >> 29;
  }
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// What a run made: its row count and the checksum of its rows.
struct Digest {
  long rows = 0;
  std::uint64_t checksum = 0;
};

// A streaming variant's rows, which `forEachRow(use)` hands to `use` one at a
// time as it makes them: kept in the application's vector,
template <class Row, class ForEachRow>
std::vector<Row> keptRows(ForEachRow forEachRow) {
  std::vector<Row> rows;
  forEachRow([&rows](Row&& row) { rows.push_back(std::move(row)); });
  return rows;
}

// or each checksummed by `addRow(sum, row)` and dropped, so that the peak
// memory shows what the library itself holds while streaming.
template <class Row, class ForEachRow, class AddRow>
Digest rowsNotKept(ForEachRow forEachRow, AddRow addRow) {
  Checksum sum;
  long rows = 0;
  forEachRow([&](Row&& row) {
    addRow(sum, row);
    ++rows;
  });
  return {rows, sum.value()};
}

// One way of getting the rows, and what the rounds measured of it.
struct Variant {
  std::string label;
  // Runs once under the clocks and digests what it made after they stop;
  // the application's structs are freed after that, outside the clocks.
  std::function<void(std::vector<double>& cpu, std::vector<double>& wall, Digest& digest)> timed;
  std::function<void()> once;  // the same run, untimed: warm-up, peak memory
  // False for a reference that makes no rows of the shared shape (the
  // engine's call alone, say): its checksum is not compared.
  bool checked = true;
  std::vector<double> cpu, wall;
  double peakBytes = -1;
};

// A variant whose `run` returns the application's rows (anything `digest`
// takes) and releases every object of the library before it returns, so
// that the release is timed. `digest` gives the row count and checksum.
template <class Run, class DigestOf>
Variant variant(std::string label, Run run, DigestOf digest, bool checked = true) {
  Variant v;
  v.label = std::move(label);
  v.checked = checked;
  v.timed = [run, digest](std::vector<double>& cpu, std::vector<double>& wall, Digest& out) mutable {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    const auto rows = run();
    cpu.push_back(cpuSeconds() - cpuStart);
    wall.push_back(seconds(start));
    out = digest(rows);
  };
  v.once = [run]() mutable { (void)run(); };
  return v;
}

// Measures every variant: the peak memory of one run of each in a child
// process, one warm-up run of each, then `rounds` rounds in which every
// variant runs once, in an order that rotates each round, so that drift of
// the machine and the position after another variant hit all of them alike.
// False, with a line on standard error, when a run did not give `rows` rows
// or a checked variant's rows differ from those of the first checked one.
inline bool measure(std::vector<Variant>& variants, long rows, long rounds) {
  for (Variant& v : variants) v.peakBytes = peakBytes(v.once);
  // Warm the server's buffers and every code path once before measuring.
  for (Variant& v : variants) {
    v.once();
    settleAllocator();
  }
  const Variant* first = nullptr;
  std::uint64_t expected = 0;
  const std::size_t n = variants.size();
  for (long round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      Variant& v = variants[(i + static_cast<std::size_t>(round)) % n];
      Digest digest;
      v.timed(v.cpu, v.wall, digest);
      settleAllocator();
      if (digest.rows != rows) {
        std::fprintf(stderr, "%s: %ld rows instead of %ld\n", v.label.c_str(), digest.rows, rows);
        return false;
      }
      if (!v.checked) continue;
      if (!first) {
        first = &v;
        expected = digest.checksum;
      } else if (digest.checksum != expected) {
        std::fprintf(stderr, "%s: rows differ from those of %s (checksum %016llx, not %016llx)\n", v.label.c_str(),
                     first->label.c_str(), static_cast<unsigned long long>(digest.checksum),
                     static_cast<unsigned long long>(expected));
        return false;
      }
    }
  }
  return true;
}

// For profilers (perf, callgrind): runs variant `only` (1 is the first row
// of the table) `times` times, and nothing else, so that a profile holds one
// variant's work; each run's user and system CPU time and wall time go to
// standard error. False, with a line on standard error, when there
// is no such variant.
inline bool runOnly(std::vector<Variant>& variants, long only, long times) {
  if (only < 1 || static_cast<std::size_t>(only) > variants.size()) {
    std::fprintf(stderr, "--only %ld: there are %zu variants\n", only, variants.size());
    return false;
  }
  Variant& v = variants[static_cast<std::size_t>(only - 1)];
  for (long i = 0; i < times; ++i) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    v.once();
    const double wall = seconds(start);
    getrusage(RUSAGE_SELF, &after);
    std::fprintf(stderr, "%s: user %.3f s, system %.3f s, wall %.3f s\n", v.label.c_str(),
                 timevalSeconds(after.ru_utime) - timevalSeconds(before.ru_utime),
                 timevalSeconds(after.ru_stime) - timevalSeconds(before.ru_stime), wall);
    settleAllocator();
  }
  return true;
}

// Prints the variants as one Markdown table: median client CPU time and wall
// time, each as a ratio to variants[raw] (the engine's own C API loop), and
// the peak memory in MB (10^6 bytes).
inline void printTable(const std::string& title, const std::vector<Variant>& variants, std::size_t raw = 0) {
  std::size_t width = 7;
  for (const Variant& v : variants) width = std::max(width, v.label.size());
  const int w = static_cast<int>(width);
  const double rawCpu = median(variants[raw].cpu), rawWall = median(variants[raw].wall);
  std::printf("\n%s\n\n", title.c_str());
  std::printf("| %-*s | CPU s | wall s | CPU / raw | wall / raw | peak MB |\n", w, "variant");
  std::printf("|%s|------:|-------:|----------:|-----------:|--------:|\n", std::string(width + 2, '-').c_str());
  for (const Variant& v : variants) {
    const double cpu = median(v.cpu), wall = median(v.wall);
    std::printf("| %-*s | %5.3f | %6.3f | %9.2f | %10.2f | %7.1f |\n", w, v.label.c_str(), cpu, wall,
                rawCpu > 0 ? cpu / rawCpu : 0, rawWall > 0 ? wall / rawWall : 0,
                v.peakBytes >= 0 ? v.peakBytes / 1e6 : -1.0);
  }
  std::printf("\n");
}

// measure(), then printTable() under `title` and the line "ratio NAME R":
// variants[korvel]'s median wall time over variants[raw]'s. False when
// measure() failed (nothing printed then).
inline bool measureAndReport(std::vector<Variant>& variants, long rows, long rounds, const std::string& title,
                             const char* ratioName, std::size_t korvel, std::size_t raw = 0) {
  if (!measure(variants, rows, rounds)) return false;
  printTable(title, variants, raw);
  std::printf("ratio %s %.3f\n", ratioName, median(variants[korvel].wall) / median(variants[raw].wall));
  return true;
}

// The variant of that label (the ratio lines name theirs); null when it was
// not built.
inline const Variant* find(const std::vector<Variant>& variants, std::string_view label) {
  for (const Variant& v : variants)
    if (v.label == label) return &v;
  return nullptr;
}

}  // namespace bench
