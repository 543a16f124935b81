#pragma once
// The locks this process holds: bundle key -> the record it wrote, behind one mutex;
// a per-bundle mutex that keeps take, refresh and release of one bundle apart; and the
// refresh thread, started by the first take.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lock/context.hpp"
#include "lock/holder.hpp"

namespace lumivex::lock {

inline constexpr std::chrono::milliseconds HEARTBEAT_INTERVAL = std::chrono::seconds(30);

// The registry key of a bundle: its absolute, lexically normal path with links
// resolved, so that every way to one file names one lock. File names are case-sensitive
// here, so the key keeps the case.
std::string lock_key(const std::filesystem::path& bundle);

struct Registration {
  std::string key;
  std::filesystem::path bundle;  // resolved when the lock was taken
  Holder holder;
};

class LockRegistry {
 public:
  explicit LockRegistry(LockContext ctx,
                        std::chrono::milliseconds heartbeat_interval = HEARTBEAT_INTERVAL);
  LockRegistry(const LockRegistry&) = delete;
  LockRegistry& operator=(const LockRegistry&) = delete;
  // Stops the refresh thread.
  ~LockRegistry();

  const LockContext& context() const { return ctx_; }

  bool contains(const std::string& key) const;
  std::optional<Registration> find(const std::string& key) const;
  std::vector<Registration> registrations() const;
  void insert(Registration registration);
  bool erase(const std::string& key);
  void set_heartbeat(const std::string& key, std::uint64_t heartbeat_at);

  // Held while one bundle's lock is taken, refreshed or released.
  std::unique_lock<std::mutex> serialise(const std::string& key);

  // Starts the refresh thread unless it runs already.
  void start_heartbeat();

 private:
  void heartbeat_loop(std::stop_token stop);

  LockContext ctx_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::map<std::string, Registration> entries_;
  std::mutex bundle_mutexes_mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> bundle_mutexes_;
  std::mutex heartbeat_mutex_;
  std::condition_variable_any wake_;
  std::jthread heartbeat_;  // last: stopped before the rest goes
};

// This process's registry, created on first use.
LockRegistry& process_lock_registry();

}  // namespace lumivex::lock
