/*
 * Turns SIGINT into single bytes on two close-on-exec pipes, so the handler itself touches only
 * atomics, errno and write(). What it does depends on the mode that setMode stores. In Running it
 * writes to the cancel pipe, which a thread started by the constructor reads. In Prompt it writes
 * to the non-blocking prompt pipe. In Default, or when a write fails, it restores the default
 * action and raises SIGINT again. The destructor resets SIGINT before it sends the stop byte that
 * ends the thread.
 */
#include "interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "session.h"

namespace korvel::cli {

namespace {

// Reached from the signal handler: only atomics and descriptors.
std::atomic<int> gMode{static_cast<int>(InterruptHandler::Mode::Default)};
// A Ctrl-C sent to the canceller and not handled yet: a second one ends
// korvel, for a statement that does not stop.
std::atomic<bool> gCancelPending{false};
// Shared by the handler and the object: index 0 is the read end, 1 the write end, and -1 means
// closed.
int gCancelPipe[2] = {-1, -1};
int gPromptPipe[2] = {-1, -1};

constexpr char kCancel = 'c';
// On the cancel pipe, kCancel asks for a cancel and kStop ends the reading thread; the prompt pipe
// only ever receives kCancel.
constexpr char kStop = 's';

void endAsByDefault() {
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}

extern "C" void onInterrupt(int) {
  // write() may change errno under the interrupted code, so it is put back on the way out.
  const int saved = errno;
  switch (static_cast<InterruptHandler::Mode>(gMode.load())) {
    case InterruptHandler::Mode::Running:
      // exchange returns the previous value, so a second Ctrl-C before the flag is cleared ends
      // the process instead of queuing another cancel.
      if (gCancelPending.exchange(true)) {
        endAsByDefault();
      } else if (write(gCancelPipe[1], &kCancel, 1) < 0) {
        endAsByDefault();
      }
      break;
    case InterruptHandler::Mode::Prompt:
      if (write(gPromptPipe[1], &kCancel, 1) < 0) endAsByDefault();
      break;
    case InterruptHandler::Mode::Default: endAsByDefault(); break;
  }
  errno = saved;
}

void openPipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error(fmt::format("cannot make a pipe for Ctrl-C: {}", std::strerror(errno)));
}

void closePipe(int ends[2]) {
  for (int i = 0; i < 2; ++i) {
    if (ends[i] >= 0) close(ends[i]);
    ends[i] = -1;
  }
}

}  // namespace

InterruptHandler::InterruptHandler(Korvel& client) : client_(client) {
  openPipe(gCancelPipe);
  openPipe(gPromptPipe);
  // Non-blocking, so takePromptInterrupt's read loop stops on an empty pipe instead of waiting.
  fcntl(gPromptPipe[0], F_SETFL, O_NONBLOCK);
  canceller_ = std::thread([this] { cancelLoop(); });
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a poll() at the prompt returns at once, to clear the line.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
}

InterruptHandler::~InterruptHandler() {
  signal(SIGINT, SIG_DFL);
  gMode = static_cast<int>(Mode::Default);
  // Without the stop byte the thread would stay blocked in read, so it is detached rather than
  // joined.
  if (write(gCancelPipe[1], &kStop, 1) == 1) canceller_.join();
  else canceller_.detach();
  closePipe(gCancelPipe);
  closePipe(gPromptPipe);
}

void InterruptHandler::setMode(Mode mode) {
  // Leaving Running clears the pending flag, so the next statement's first Ctrl-C cancels again
  // rather than ending korvel.
  if (mode != Mode::Running) gCancelPending = false;
  gMode = static_cast<int>(mode);
}

int InterruptHandler::promptDescriptor() const noexcept { return gPromptPipe[0]; }

bool InterruptHandler::takePromptInterrupt() {
  char bytes[16];
  bool any = false;
  while (read(gPromptPipe[0], bytes, sizeof bytes) > 0) any = true;
  return any;
}

bool InterruptHandler::takeCancelled() {
  gCancelPending = false;
  return cancelled_.exchange(false);
}

void InterruptHandler::cancelLoop() {
  // Ctrl-C is for the main thread, whose poll() it must interrupt.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  for (;;) {
    char byte = 0;
    const ssize_t got = read(gCancelPipe[0], &byte, 1);
    // A read interrupted by a signal is retried; end of file, an error or kStop ends the thread.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kStop) return;
    if (!client_.connected()) continue;  // nothing runs without a connection
    // Set before the cancel call, so takeCancelled reports the Ctrl-C even when the backend cannot
    // cancel or throws.
    cancelled_ = true;
    try {
      if (!client_.cancel())
        std::cerr << fmt::format("korvel: the {} backend cannot cancel a running statement\n", client_.backendName())
                  << std::flush;
    } catch (const std::exception& error) {
      std::cerr << errorLine(error) << '\n' << std::flush;
    }
  }
}

}  // namespace korvel::cli
