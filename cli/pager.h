// Output that goes to another program (a pager, \o |command, \g |command),
// and what korvel knows of the terminal it writes to.
//
// Thread-safety: a PipeOutput belongs to one thread; the free functions may
// be called from any.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace korvel::cli {

// The rows and columns of the terminal on a descriptor; nothing when it is
// no terminal. A terminal that does not say its size (a pseudo-terminal
// nobody sized) counts as LINES by COLUMNS, or 24 by 80.
struct TerminalSize {
  std::size_t rows = 24;
  std::size_t columns = 80;
};
std::optional<TerminalSize> terminalSize(int descriptor);

// The pager psql would run: PSQL_PAGER, else PAGER, else "more"; nothing
// when the variable that is set holds only white space, which turns paging
// off as in psql.
std::optional<std::string> pagerCommand();

// A shell command that reads what is written to stream(). While one is open,
// SIGPIPE is ignored: a pager the user quits early makes later writes fail
// (the stream goes bad), which ends the output quietly instead of killing
// korvel.
class PipeOutput {
 public:
  // Starts the command through /bin/sh. Raises std::runtime_error with the
  // system's reason when it cannot be started.
  explicit PipeOutput(const std::string& command);
  // Waits for the command to end.
  ~PipeOutput();
  PipeOutput(const PipeOutput&) = delete;
  PipeOutput& operator=(const PipeOutput&) = delete;

  std::ostream& stream() noexcept { return stream_; }
  // Flushes, closes the pipe and waits for the command; its exit status as
  // the shell reports it (-1 when it could not be waited for). Called once.
  int close();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(FILE* file) : file_(file) {}
   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;
   private:
    FILE* file_;
  };

  FILE* file_ = nullptr;
  std::unique_ptr<Buffer> buffer_;
  std::ostream stream_;
  void (*previousPipeHandler_)(int) = nullptr;
};

}  // namespace korvel::cli
