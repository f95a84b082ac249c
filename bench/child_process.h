// Benchmarks of the korvel program: a child process run to its end, with
// its wall time and peak resident memory, beside the engine's own client.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace bench
