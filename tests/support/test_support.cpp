#include "support/test_support.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "korvel/runloop.h"

#include <gtest/gtest.h>

namespace korvel::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<CapturedLog> CapturedLog::processLog() {
  auto log = std::make_unique<CapturedLog>();
  CapturedLog* raw = log.get();
  setProcessLogSink([raw](std::string_view line) { raw->add(line); });
  log->ownsProcessLog_ = true;
  return log;
}

CapturedLog::~CapturedLog() {
  if (ownsProcessLog_) setProcessLogSink({});
}

void CapturedLog::attach(Korvel& client) {
  client.setDebugSink([this](std::string_view line) { add(line); });
}

void CapturedLog::add(std::string_view line) {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

bool CapturedLog::contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

void CapturedLog::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool underCI() {
  auto ci = env("CI");
  return ci && (*ci == "true" || *ci == "1");
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

KorvelConfig PgServer::config(const std::string& backend, const std::string& clientName) const {
  return KorvelConfig{.backend = backend,
                      .database = tcpDatabase(database),
                      .user = userPw,
                      .password = password,
                      .clientName = clientName.empty() ? std::nullopt : std::optional<std::string>(clientName)};
}

std::optional<PgServer> pgServer() {
  auto host = env("KORVEL_PG_HOST"), port = env("KORVEL_PG_PORT"), socketDir = env("KORVEL_PG_SOCKET_DIR"),
       database = env("KORVEL_PG_DATABASE"), userPw = env("KORVEL_PG_USER_PW"), password = env("KORVEL_PG_PASSWORD"),
       userTrust = env("KORVEL_PG_USER_TRUST");
  if (!host || !port || !socketDir || !database || !userPw || !password || !userTrust) return std::nullopt;
  return PgServer{*host, *port, *socketDir, *database, *userPw, *password, *userTrust,
                  env("KORVEL_PG_DATA").value_or(""), env("KORVEL_PG_CTL").value_or(""),
                  env("KORVEL_PG_BIN").value_or("")};
}

std::optional<PgBouncer> pgBouncer() {
  auto port = env("KORVEL_PGB_PORT"), session = env("KORVEL_PGB_SESSION_DB"), transaction = env("KORVEL_PGB_TXN_DB"),
       dir = env("KORVEL_PGB_DIR");
  if (!port || !session || !transaction || !dir) return std::nullopt;
  return PgBouncer{*port, *session, *transaction, *dir};
}

std::optional<PgReplica> pgReplica() {
  auto port = env("KORVEL_PG_REPLICA_PORT"), socketDir = env("KORVEL_PG_REPLICA_SOCKET_DIR"),
       data = env("KORVEL_PG_REPLICA_DATA");
  if (!port || !socketDir || !data) return std::nullopt;
  return PgReplica{*port, *socketDir, *data};
}

std::optional<GaleraCluster> galeraCluster() {
  auto hosts = env("KORVEL_GALERA_HOSTS"), database = env("KORVEL_GALERA_DATABASE"), user = env("KORVEL_GALERA_USER"),
       password = env("KORVEL_GALERA_PASSWORD"), adminUser = env("KORVEL_GALERA_ADMIN_USER"),
       dir = env("KORVEL_GALERA_DIR");
  if (!hosts || !database || !user || !password || !adminUser || !dir) return std::nullopt;
  GaleraCluster cluster{{}, *database, *user, *password, *adminUser, *dir};
  for (std::size_t at = 0; at <= hosts->size();) {
    std::size_t comma = hosts->find(',', at);
    if (comma == std::string::npos) comma = hosts->size();
    cluster.hosts.push_back(hosts->substr(at, comma - at));
    at = comma + 1;
  }
  return cluster;
}

std::string GaleraCluster::everyNode() const {
  std::string list;
  for (const std::string& host : hosts) list += (list.empty() ? "" : ",") + host;
  return database + "@" + list;
}

KorvelConfig GaleraCluster::config(const std::string& setting, const std::string& clientName) const {
  return KorvelConfig{.backend = "MySQL",
                      .database = setting,
                      .user = user,
                      .password = password,
                      .clientName = clientName.empty() ? std::nullopt : std::optional<std::string>(clientName)};
}

std::optional<MySQLServer> mysqlServer() {
  auto host = env("KORVEL_MY_HOST"), port = env("KORVEL_MY_PORT"), socket = env("KORVEL_MY_SOCKET"),
       database = env("KORVEL_MY_DATABASE"), user = env("KORVEL_MY_USER"), password = env("KORVEL_MY_PASSWORD"),
       adminUser = env("KORVEL_MY_ADMIN_USER");
  if (!host || !port || !socket || !database || !user || !password || !adminUser) return std::nullopt;
  return MySQLServer{*host, *port, *socket, *database, *user, *password, *adminUser};
}

KorvelConfig MySQLServer::config(const std::string& db, const std::string& clientName) const {
  return KorvelConfig{.backend = "MySQL",
                      .database = tcpDatabase(db),
                      .user = user,
                      .password = password,
                      .clientName = clientName.empty() ? std::nullopt : std::optional<std::string>(clientName)};
}

KorvelConfig MySQLServer::adminConfig() const {
  return KorvelConfig{.backend = "MySQL", .database = tcpDatabase(database), .user = adminUser, .password = ""};
}

std::string MySQLServer::privateDatabase() const {
  const std::string name = "korvel_" + std::to_string(::getpid());
  static std::once_flag made;
  std::call_once(made, [&] {
    auto client = Korvel::create(config(database));
    // utf8mb4, unlike the server's latin1 default: shared suites store
    // 4-byte characters in columns declared without a character set.
    client->execute("CREATE DATABASE IF NOT EXISTS ", name, " CHARACTER SET utf8mb4");
  });
  return name;
}

std::string uniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

bool pumpUntil(const std::function<bool()>& done, double seconds) {
  Ref<RunLoop> loop = RunLoop::current();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    loop->runOnce(0.02);
  }
  return true;
}

CommandResult run(const std::string& command, const std::string& input) {
  TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out"), err = dir.file("err");
  std::ofstream(in) << input;
  std::string full = "(" + command + ") <" + in + " >" + out + " 2>" + err;
  int status = std::system(full.c_str());
  CommandResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream o, e;
  o << std::ifstream(out).rdbuf();
  e << std::ifstream(err).rdbuf();
  result.out = o.str();
  result.err = e.str();
  return result;
}

// ---- Terminal -------------------------------------------------------------------

Terminal::Terminal(const std::vector<std::string>& argv, const std::string& directory,
                   const std::vector<std::string>& env) {
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;  // wide enough that no result line wraps
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    setenv("TERM", "dumb", 1);
    setenv("INPUTRC", "/dev/null", 1);
    for (const std::string& entry : env) {
      const std::size_t equals = entry.find('=');
      const std::string name = entry.substr(0, equals), value = entry.substr(equals + 1);
      if (value.empty()) unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0 && status_ == -1 && waitpid(pid_, &status_, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (master_ >= 0) close(master_);
}

void Terminal::send(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t wrote = write(master_, keys.data(), keys.size());
    if (wrote <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void Terminal::readAvailable(int timeoutMs) {
  pollfd fd{master_, POLLIN, 0};
  if (poll(&fd, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  const ssize_t got = read(master_, buffer, sizeof buffer);
  if (got > 0) output_.append(buffer, static_cast<std::size_t>(got));
}

bool Terminal::waitFor(const std::string& text, double seconds) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::size_t at = output_.find(text, mark_);
    if (at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    readAvailable(50);
  }
}

int Terminal::wait(double seconds) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (status_ == -1) {
    readAvailable(20);  // a program blocked on a full terminal would never end
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    else if (std::chrono::steady_clock::now() >= giveUp) return -1;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Terminal::kill(int signal) { ::kill(pid_, signal); }

Ref<List> expectStreamGivesQueryRows(Korvel& client, const std::string& select) {
  Ref<List> rows = client.query(select);
  std::size_t count = 0;
  for (const Record& row : client.stream(select)) {
    if (count >= rows->size()) {
      ADD_FAILURE() << "the stream gives more rows than the query's " << rows->size();
      break;
    }
    const Record& expected = *(*rows)[count++].asRecord();
    EXPECT_EQ(row.size(), expected.size());
    for (std::size_t c = 0; c < row.size() && c < expected.size(); ++c) {
      EXPECT_EQ(row.columnName(c), expected.columnName(c));
      EXPECT_EQ(row[c], expected[c]) << expected.columnName(c);
    }
  }
  EXPECT_EQ(count, rows->size());
  return rows;
}

CommandResult korvelIn(const TempDir& dir, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& variables, const std::string& input) {
  std::string command = "cd " + shellQuote(dir.path().string()) +
                        " && env -i PATH=\"$PATH\" ASAN_OPTIONS=\"$ASAN_OPTIONS\" UBSAN_OPTIONS=\"$UBSAN_OPTIONS\" "
                        "HOME=" + shellQuote(dir.path().string());
  for (const auto& [name, value] : variables) command += " " + name + "=" + shellQuote(value);
  command += " timeout 120 " + shellQuote(KORVEL_CLI_PATH);
  for (const std::string& argument : arguments) command += " " + shellQuote(argument);
  return run(command, input);
}

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace korvel::test
