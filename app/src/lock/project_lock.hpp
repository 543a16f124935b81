#pragma once
// Taking, releasing and checking the lock of a project bundle, and the guard every
// save passes before it overwrites a bundle.
#include <filesystem>
#include <optional>

#include "lock/registry.hpp"
#include "lock/verdict.hpp"
#include "platform/result.hpp"
#include "platform/running.hpp"

namespace lumivex::lock {

struct AcquireOutcome {
  bool acquired;
  // The verdict and record found before the attempt, also when the lock was taken; when a
  // stale lock turned out to be held or being taken over by a running instance of this
  // computer, self_double and that instance's record (none while its claim is unwritten).
  LockVerdict verdict;
  std::optional<Holder> holder;
};

// self_owned (no record) when the bundle is registered, else the lock file's verdict.
LockStatus lock_status(const LockRegistry& registry, const std::filesystem::path& bundle,
                       const std::optional<platform::RunningSet>& running);

// Takes a free or stale_same_host lock, or any lock with force; never one this process
// holds already. Free and stale locks are taken exclusively: when another instance
// takes the file first, the file it wrote is judged instead (take_over.hpp). Once taken,
// what killed writers left beside the bundle goes (remove_stale_temporaries), the
// "<bundle>.tmp" of the holder whose stale lock was taken over included.
AcquireOutcome acquire_lock(LockRegistry& registry, const std::filesystem::path& bundle,
                            bool force, const std::optional<platform::RunningSet>& running);

// Forgets the bundle's lock and deletes its lock file, unless the file now names
// another holder. A bundle this process did not register is left alone.
void release_lock(LockRegistry& registry, const std::filesystem::path& bundle);
void release_all_locks(LockRegistry& registry);

bool lock_registered(const LockRegistry& registry, const std::filesystem::path& bundle);

// Whether what a killed writer left needs another look later: done when it is gone or not
// the killed writer's to clear (the bundle exists, or another holder's lock is there).
enum class Clearing { done, look_again };

// What a killed writer of this computer (process pid, started at `started` when known, not
// running) left for a bundle that does not exist: its lock file, "<bundle>.tmp" and the lock
// file's siblings of writers that are gone, and those untouched for LOCK_STALE_SECS; beside
// a bundle that exists (a rebuild of it killed), the same once the lock names that writer.
// The lock is first taken (over), exclusively, and given back after: a writer that takes it
// meanwhile keeps its temporary. Nothing goes while this process holds its lock, or while
// the lock file names anyone but that writer (a record cut short that nobody will finish
// counts as its, beside a bundle that does not exist), and nothing beside or inside a path
// where no bundle can be (its last part no name, or a folder, FIFO or device standing there).
// look_again while a writer of this computer is at work on a bundle that does not exist,
// while a lock cut short may still be finished, or while a sibling waits for its age.
Clearing clear_abandoned_bundle(LockRegistry& registry, const std::filesystem::path& bundle,
                                std::uint32_t pid, std::optional<std::uint64_t> started,
                                const std::optional<platform::RunningSet>& running);

// Success when this process holds the bundle or may take it now; else the message
// naming who edits it.
platform::Result<void> save_guard(LockRegistry& registry, const std::filesystem::path& bundle,
                                  const std::optional<platform::RunningSet>& running);

}  // namespace lumivex::lock
