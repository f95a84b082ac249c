/// @file
/// A fixed-size pool of clients for use from several threads.
///
///   korvel::KorvelPool pool({.backend = "SQLite", .database = "app.db"}, 4);
///   if (auto db = pool.acquire(2.0)) db->execute("...");   // lease returns on scope exit
///
/// All clients share one configuration and connect on demand. A lease gives
/// one thread sole use of one client until the lease ends. Idle clients stay
/// connected until Korvel::purgeConnections (or purge) disconnects them: the
/// host calls it, with nothing, before each new connection, which drops the
/// clients idle for longer than the pool's idle time-out.
///
/// A lease that ends with a transaction open on its client (or one that an
/// error aborted) has it rolled back, as the engine reports it, before the
/// client goes back to the pool, and says so through the client's debug
/// lines (debugging level 1 and up): the next lease always starts outside a
/// transaction, and work left uncommitted is never committed by a later
/// lease. When the rollback fails, the client is disconnected instead, so
/// that its next lease connects afresh.
///
/// Thread-safety: every member may be called from any thread. The pool must
/// outlive its leases.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvel/korvel.h"

namespace korvel {

/// A fixed-size pool of clients for use from several threads (see the top of this file).
class KorvelPool {
 public:
  /// Makes `size` clients of the configuration (loading the module once).
  /// idleTimeout: seconds after which an idle client is purged.
  KorvelPool(const KorvelConfig& config, std::size_t size, double idleTimeout = 60.0);
  ~KorvelPool();
  KorvelPool(const KorvelPool&) = delete;
  KorvelPool& operator=(const KorvelPool&) = delete;

  /// Sole use of one client of the pool until the lease ends.
  class Lease {
   public:
    Lease() = default;
    /// Takes over the other's client.
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), slot_(o.slot_) {}
    /// Hands this lease's client back and takes over the other's.
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }
    /// True while the lease holds a client.
    explicit operator bool() const noexcept { return pool_ != nullptr; }
    /// The leased client.
    Korvel& operator*() const;
    /// The leased client.
    Korvel* operator->() const { return &**this; }
    /// Hands the client back early, rolling back a transaction left open
    /// (see the top of this file).
    void release() noexcept;

   private:
    friend class KorvelPool;
    Lease(KorvelPool* pool, std::size_t slot) : pool_(pool), slot_(slot) {}
    KorvelPool* pool_ = nullptr;
    std::size_t slot_ = 0;
  };

  /// Waits up to timeoutSeconds for an idle client; an empty lease when none
  /// became free in time.
  Lease acquire(double timeoutSeconds);
  /// The number of clients.
  std::size_t size() const noexcept { return slots_.size(); }
  /// The number of clients not leased now.
  std::size_t idleCount() const;
  /// Disconnects idle clients released before the date (seconds since 2001),
  /// or idle for longer than the time-out when nothing is given.
  void purge(std::optional<double> beforeSecondsSinceReference = std::nullopt);

 private:
  struct Slot {
    std::unique_ptr<Korvel> client;
    bool leased = false;
    double releasedAt = 0;  ///< seconds since 2001
  };
  void giveBack(std::size_t slot) noexcept;

  double idleTimeout_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Slot> slots_;
};

}  // namespace korvel
