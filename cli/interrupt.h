// Ctrl-C, as psql users expect it: while a statement runs it cancels that
// statement on the server (Korvel::cancel) and korvel goes on; at the prompt
// it clears the line being typed; anywhere else it ends korvel as SIGINT
// does by default (exit status 130).
//
// A cancel request may not be sent from a signal handler (it opens a
// connection of its own), so the handler only writes a byte to a pipe; a
// thread of this object's own reads it and calls Korvel::cancel, which is
// made to be called from another thread while the statement runs. At the
// prompt the byte goes to a second pipe that the prompt's poll loop watches.
//
// Thread-safety: one object per process (it owns the SIGINT disposition);
// setMode and the other members are called from the main thread.
#pragma once

#include <atomic>
#include <thread>

#include "korvel/korvel.h"

namespace korvel::cli {

class InterruptHandler {
 public:
  enum class Mode {
    Default,  // Ctrl-C ends korvel
    Running,  // Ctrl-C cancels the running statement; a second one ends korvel
    Prompt,   // Ctrl-C makes promptDescriptor() readable
  };

  explicit InterruptHandler(Korvel& client);
  // Restores SIGINT's default and ends the cancelling thread.
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  void setMode(Mode mode);
  // Readable after a Ctrl-C at the prompt; takePromptInterrupt empties it.
  int promptDescriptor() const noexcept;
  bool takePromptInterrupt();
  // True when a Ctrl-C asked to cancel since the last call.
  bool takeCancelled();

 private:
  void cancelLoop();
  Korvel& client_;
  std::thread canceller_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace korvel::cli
