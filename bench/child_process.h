// Benchmarks of the korvel program: a child process run to its end, with
// its wall time and peak resident memory, beside the engine's own client.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

// A variable of the environment, or "".
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Measured {
  double wallSeconds = 0;
  double peakMB = 0;
  int status = -1;
};

// Runs the command (argv, with `variables` added to the environment), its
// standard input and output /dev/null, and measures it.
inline Measured measure(const std::vector<std::string>& argv, const std::vector<std::string>& variables) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    for (const std::string& variable : variables) putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measured measured;
  measured.wallSeconds = seconds(start);
  measured.peakMB = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;  // kilobytes on Linux
  measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measured;
}

// One client's run in a benchmark: its name in the table, its command line
// and the variables it needs.
struct ClientRun {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> variables;
};

// The medians of a client's runs, and the exit status of a failed one (0
// when none failed).
struct Summary {
  double wallSeconds = 0;
  double peakMB = 0;
  int status = 0;
};

// Runs `run` `rounds` times; `before`, when given, runs ahead of each
// outside the measurement (a failure of it counts as status -2).
inline Summary measureRounds(const ClientRun& run, long rounds, const ClientRun* before = nullptr) {
  std::vector<double> walls, peaks;
  Summary summary;
  for (long round = 0; round < rounds; ++round) {
    if (before && measure(before->argv, before->variables).status != 0) summary.status = -2;
    const Measured m = measure(run.argv, run.variables);
    walls.push_back(m.wallSeconds);
    peaks.push_back(m.peakMB);
    if (m.status != 0) summary.status = m.status;
  }
  summary.wallSeconds = median(walls);
  summary.peakMB = median(peaks);
  return summary;
}

// The Markdown table of a CLI benchmark: its head, and one row per client.
inline void printHead() {
  std::printf("| engine     | client               | wall s | peak MB |\n");
  std::printf("|------------|----------------------|-------:|--------:|\n");
}
inline void printRow(const std::string& engine, const std::string& client, const Summary& summary) {
  std::printf("| %-10s | %-20s | %6.2f | %7.1f |%s\n", engine.c_str(), client.c_str(), summary.wallSeconds,
              summary.peakMB, summary.status ? (" exit status " + std::to_string(summary.status)).c_str() : "");
  std::fflush(stdout);
}

// The command line of a CLI benchmark: --rows N, --rounds R, and the
// engines to run (sqlite, postgres, mysql; all when none is named).
struct CliOptions {
  long rows = 1000000;
  long rounds = 3;
  std::vector<std::string> engines;
  bool wants(const char* engine) const {
    if (engines.empty()) return true;
    for (const std::string& name : engines)
      if (name == engine) return true;
    return false;
  }
};

// Reads the command line into `options`; false (after a message) when it is
// wrong.
inline bool readCliOptions(int argc, char** argv, CliOptions& options) {
  std::vector<char*> numbers = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      numbers.push_back(argv[i]);
      if (i + 1 < argc) numbers.push_back(argv[++i]);
    } else {
      options.engines.emplace_back(argv[i]);
    }
  }
  return readOptions(static_cast<int>(numbers.size()), numbers.data(),
                     {{"--rows", &options.rows}, {"--rounds", &options.rounds}});
}

}  // namespace bench
