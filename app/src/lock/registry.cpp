/*
 * Keeps the table of held locks in memory and runs the thread that refreshes them. Taking and
 * releasing a lock hold serialise() across the whole sequence, because mutex_ covers just one
 * table access at a time. The first start_heartbeat() starts the loop, which passes the registry
 * to refresh_locks after each interval.
 */
#include "lock/registry.hpp"

#include "lock/heartbeat.hpp"
#include "platform/file.hpp"

namespace lumivex::lock {

std::string lock_key(const std::filesystem::path& bundle) {
  return platform::resolved_path(bundle).string();
}

LockRegistry::LockRegistry(LockContext ctx, std::chrono::milliseconds heartbeat_interval)
    : ctx_(std::move(ctx)), interval_(heartbeat_interval) {}

LockRegistry::~LockRegistry() {
  heartbeat_.request_stop();
  wake_.notify_all();
}

bool LockRegistry::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

std::optional<Registration> LockRegistry::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<Registration> LockRegistry::registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<Registration> copy;
  for (const auto& [key, registration] : entries_) copy.push_back(registration);
  return copy;
}

void LockRegistry::insert(Registration registration) {
  std::lock_guard lock(mutex_);
  // Copied out first, as the registration is moved from in the call that needs the key.
  std::string key = registration.key;
  entries_.insert_or_assign(std::move(key), std::move(registration));
}

bool LockRegistry::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  return entries_.erase(key) > 0;
}

void LockRegistry::set_heartbeat(const std::string& key, std::uint64_t heartbeat_at) {
  std::lock_guard lock(mutex_);
  // An erased key is skipped, so a late refresh cannot bring back a released lock.
  if (const auto it = entries_.find(key); it != entries_.end())
    it->second.holder.heartbeat_at = heartbeat_at;
}

std::unique_lock<std::mutex> LockRegistry::serialise(const std::string& key) {
  std::mutex* m;
  {
    std::lock_guard lock(bundle_mutexes_mutex_);
    auto& slot = bundle_mutexes_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Locked after the map's mutex is let go, so a busy bundle does not block the others; m stays
  // valid because slots are never removed.
  return std::unique_lock(*m);
}

void LockRegistry::start_heartbeat() {
  std::lock_guard lock(heartbeat_mutex_);
  if (heartbeat_.joinable()) return;
  heartbeat_ = std::jthread([this](std::stop_token stop) { heartbeat_loop(stop); });
}

void LockRegistry::heartbeat_loop(std::stop_token stop) {
  std::mutex sleep_mutex;
  std::unique_lock sleeping(sleep_mutex);
  for (;;) {
    // The predicate is never true, so only the interval or a stop request ends the wait;
    // sleep_mutex guards no data.
    wake_.wait_for(sleeping, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    refresh_locks(*this);
  }
}

LockRegistry& process_lock_registry() {
  static LockRegistry registry(this_process());
  return registry;
}

}  // namespace lumivex::lock
