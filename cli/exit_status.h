// korvel's exit status: one per class of failure, the same on every backend,
// numbered as psql numbers its own (korvel --help lists them).
#pragma once

namespace korvel::cli {

enum ExitStatus : int {
  kExitSuccess = 0,
  // Statements or meta commands failed and the run went on to the end, or
  // korvel itself failed: a usage error, a file it cannot read, output it
  // cannot write, a backend that cannot be loaded.
  kExitError = 1,
  // The connection could not be made at the start, or was lost while a
  // script ran (the prompt connects again instead).
  kExitConnection = 2,
  // A statement failed and stopped the script: --on-error-stop, or a MySQL
  // script without --force.
  kExitScriptStopped = 3,
  // --wait ran out before --count notifications arrived.
  kExitWaitRanOut = 4,
  // Ctrl-C outside the prompt, as a program ended by SIGINT.
  kExitInterrupted = 130,
};

}  // namespace korvel::cli
