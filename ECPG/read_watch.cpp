#include "read_watch.h"

#include <ecpglib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "korvel/format.h"

namespace korvel::ecpg {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

struct ReadWatch::Entry {
  // The libpq connection watched: it outlives the watch (the library frees
  // it only when the client disconnects, after the call).
  const pg_conn* connection = nullptr;
  int socket = -1;
  // Which socket the descriptor was when the watch began: libpq closes its
  // descriptor when it drops a failed connection, and the number may then
  // be another socket's before the watch ends.
  dev_t device = 0;
  ino_t inode = 0;
  int seconds = 0;
  Clock::time_point since = Clock::now();
  std::atomic<bool> expired{false};
};

namespace {

// Whether the descriptor is still the socket the watch began on.
bool sameSocket(const ReadWatch::Entry& entry) {
  struct stat now {};
  return fstat(entry.socket, &now) == 0 && now.st_dev == entry.device && now.st_ino == entry.inode;
}

// How long the socket has gone without a byte from the server, counted from
// the start of the watch at most.
milliseconds idleTime(const ReadWatch::Entry& entry, Clock::time_point now) {
  auto idle = std::chrono::duration_cast<milliseconds>(now - entry.since);
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(entry.socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
    idle = std::min(idle, milliseconds(info.tcpi_last_data_recv));
  return idle;
}

// The watchdog: one thread for the process, asleep until the earliest moment
// a watch could run out. Made once and never destroyed, since its thread
// may still wait on it while the process exits.
class Watchdog {
 public:
  static Watchdog& instance() {
    static Watchdog* watchdog = new Watchdog;
    return *watchdog;
  }

  void add(const std::shared_ptr<ReadWatch::Entry>& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    wake_.notify_one();
  }

  // After this returns, the entry's socket is never shut down by the
  // watchdog: both happen under the same mutex.
  void remove(const ReadWatch::Entry* entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(entries_, [entry](const auto& e) { return e.get() == entry; });
  }

  // The limit of an expired watch of the connection, or 0.
  int expiredSeconds(const pg_conn* connection) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : entries_)
      if (entry->connection == connection && entry->expired) return entry->seconds;
    return 0;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next;
      for (const auto& entry : entries_) {
        // A socket that libpq has closed already is none of the watch's
        // business any more.
        if (entry->expired || !sameSocket(*entry)) continue;
        const milliseconds limit = std::chrono::seconds(entry->seconds);
        const milliseconds idle = idleTime(*entry, now);
        if (idle >= limit) {
          entry->expired = true;
          shutdown(entry->socket, SHUT_RDWR);
          continue;
        }
        const Clock::time_point due = now + (limit - idle);
        if (!next || due < *next) next = due;
      }
      if (next) wake_.wait_until(guard, *next);
      else wake_.wait(guard);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<ReadWatch::Entry>> entries_;
  bool started_ = false;
};

}  // namespace

ReadWatch::ReadWatch(const char* connection, int seconds) {
  if (seconds <= 0 || connection == nullptr) return;
  PGconn* conn = ECPGget_PGconn(connection);
  const int socket = conn ? PQsocket(conn) : -1;
  struct stat identity {};
  if (socket < 0 || fstat(socket, &identity) != 0) return;
  entry_ = std::make_shared<Entry>();
  entry_->connection = conn;
  entry_->socket = socket;
  entry_->device = identity.st_dev;
  entry_->inode = identity.st_ino;
  entry_->seconds = seconds;
  Watchdog::instance().add(entry_);
}

ReadWatch::~ReadWatch() {
  if (entry_) Watchdog::instance().remove(entry_.get());
}

std::string ReadWatch::expiryNote(const pg_conn* connection) {
  if (!connection) return {};
  const int seconds = Watchdog::instance().expiredSeconds(connection);
  if (seconds == 0) return {};
  return expiryNote(seconds);
}

std::string ReadWatch::expiryNote(int seconds) {
  return format("no data from the server for %d seconds (readTimeout); the connection is closed", seconds);
}

bool ReadWatch::expired() const noexcept { return entry_ && entry_->expired; }

}  // namespace korvel::ecpg
