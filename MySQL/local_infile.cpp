// LOAD DATA LOCAL INFILE of KorvelMySQL: off unless the configuration names
// the files a server may read (KorvelConfig::localInfile), and then only
// those. The server, not the statement, names the file it asks for, so a
// hostile server could otherwise ask for any file the user can read.
#include "local_infile.h"

#include <errmsg.h>
#include <mysql.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "korvel/format.h"

namespace korvel::mysql {

namespace {

// What one LOAD DATA LOCAL reads, handed between the library's callbacks.
struct Transfer {
  std::FILE* file = nullptr;
  std::string error;
};

// The path with links and dots resolved, or empty when it does not exist.
std::filesystem::path canonical(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? std::filesystem::path() : resolved;
}

int start(void** state, const char* filename, void* allowedFiles) {
  auto* transfer = new Transfer;
  *state = transfer;
  const auto& allowed = *static_cast<const std::vector<std::string>*>(allowedFiles);
  const std::string asked = filename ? filename : "";
  if (!isAllowedLocalFile(asked, allowed)) {
    transfer->error = format("LOAD DATA LOCAL: the server asked for '%s', which is not among the files this "
                             "client allows (localInfile)", asked);
    return 1;
  }
  transfer->file = std::fopen(asked.c_str(), "rb");
  if (!transfer->file) {
    transfer->error = format("LOAD DATA LOCAL: cannot open '%s': %s", asked, std::strerror(errno));
    return 1;
  }
  return 0;
}

int read(void* state, char* buffer, unsigned int length) {
  auto* transfer = static_cast<Transfer*>(state);
  const std::size_t got = std::fread(buffer, 1, length, transfer->file);
  if (got == 0 && std::ferror(transfer->file)) {
    transfer->error = format("LOAD DATA LOCAL: cannot read the file: %s", std::strerror(errno));
    return -1;
  }
  return static_cast<int>(got);
}

void end(void* state) {
  auto* transfer = static_cast<Transfer*>(state);
  if (!transfer) return;
  if (transfer->file) std::fclose(transfer->file);
  delete transfer;
}

int error(void* state, char* message, unsigned int length) {
  const auto* transfer = static_cast<const Transfer*>(state);
  const std::string& text = transfer && !transfer->error.empty() ? transfer->error : "LOAD DATA LOCAL failed";
  std::snprintf(message, length, "%s", text.c_str());
  return CR_UNKNOWN_ERROR;
}

}  // namespace

bool isAllowedLocalFile(const std::string& asked, const std::vector<std::string>& allowed) {
  const std::filesystem::path file = canonical(asked);
  if (file.empty() || !std::filesystem::is_regular_file(file)) return false;
  for (const std::string& entry : allowed) {
    const std::filesystem::path place = canonical(entry);
    if (place.empty()) continue;
    if (file == place) return true;
    // A file under an allowed directory, at any depth.
    const auto [placeEnd, fileAt] = std::mismatch(place.begin(), place.end(), file.begin(), file.end());
    if (placeEnd == place.end() && std::filesystem::is_directory(place)) return true;
  }
  return false;
}

void configureLocalInfile(MYSQL* handle, const std::vector<std::string>& allowed) {
  const unsigned int enabled = allowed.empty() ? 0 : 1;
  mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &enabled);
  if (enabled)
    mysql_set_local_infile_handler(handle, &start, &read, &end, &error,
                                   const_cast<std::vector<std::string>*>(&allowed));
}

}  // namespace korvel::mysql
