/*
 * Finds the terminal's size, picks the pager command from the environment, and runs a shell
 * command that reads a stream. PipeOutput opens the command with popen and points its ostream at a
 * Buffer that hands characters and blocks straight to the pipe's FILE. It ignores SIGPIPE until
 * close(), which flushes, waits for the command and restores the earlier handler.
 */
#include "pager.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace korvel::cli {

namespace {

// Only a whole decimal number above zero counts: "40" gives 40, while "40x", "" or "0" give
// nothing, so the caller keeps its default.
std::optional<std::size_t> positiveVariable(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

std::optional<TerminalSize> terminalSize(int descriptor) {
  if (!::isatty(descriptor)) return std::nullopt;
  TerminalSize size;
  size.rows = positiveVariable("LINES").value_or(size.rows);
  size.columns = positiveVariable("COLUMNS").value_or(size.columns);
  winsize window{};
  // The kernel's size wins over LINES and COLUMNS; a zero row or column count leaves the
  // environment's or the default values in place.
  if (::ioctl(descriptor, TIOCGWINSZ, &window) == 0 && window.ws_row > 0 && window.ws_col > 0) {
    size.rows = window.ws_row;
    size.columns = window.ws_col;
  }
  return size;
}

std::optional<std::string> pagerCommand() {
  for (const char* name : {"PSQL_PAGER", "PAGER"}) {
    const char* command = std::getenv(name);
    if (!command) continue;
    // A variable that is set ends the search: if it is empty or blank, paging is off rather than
    // falling through to PAGER or "more".
    if (std::string_view(command).find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    return std::string(command);
  }
  return std::string("more");
}

PipeOutput::PipeOutput(const std::string& command) : stream_(nullptr) {
  // Flushes every open C output stream so that text written earlier goes out before the command
  // starts.
  std::fflush(nullptr);
  file_ = ::popen(command.c_str(), "w");
  if (!file_) throw std::runtime_error(fmt::format("cannot run '{}': {}", command, std::strerror(errno)));
  previousPipeHandler_ = std::signal(SIGPIPE, SIG_IGN);
  buffer_ = std::make_unique<Buffer>(file_);
  stream_.rdbuf(buffer_.get());
}

PipeOutput::~PipeOutput() {
  if (file_) close();
}

int PipeOutput::close() {
  stream_.flush();
  stream_.rdbuf(nullptr);
  const int status = ::pclose(file_);
  file_ = nullptr;
  // SIG_ERR from the earlier signal() call leaves the old handler unknown, so the default action
  // is restored instead.
  std::signal(SIGPIPE, previousPipeHandler_ == SIG_ERR ? SIG_DFL : previousPipeHandler_);
  return status;
}

PipeOutput::Buffer::int_type PipeOutput::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
}

// A short count from fwrite makes the ostream go bad, which is how writes after the pager quits
// end.
std::streamsize PipeOutput::Buffer::xsputn(const char* data, std::streamsize count) {
  return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(count), file_));
}

int PipeOutput::Buffer::sync() { return std::fflush(file_) == 0 ? 0 : -1; }

}  // namespace korvel::cli
