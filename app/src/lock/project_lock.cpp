#include "lock/project_lock.hpp"

#include <unistd.h>

#include "lock/lock_file.hpp"
#include "lock/take_over.hpp"
#include "platform/file.hpp"
#include "platform/replacement_file.hpp"

namespace lumivex::lock {
namespace {

using platform::Failure;

// Another instance may win the exclusive creation each time; after this many rounds
// the latest verdict stands.
constexpr int MAX_TAKE_ROUNDS = 3;

Holder new_holder(const LockContext& ctx) {
  const std::uint64_t now = ctx.now().value_or(0);
  return Holder{1, ctx.host, ctx.user, ctx.pid, now, now, std::string(APP_VERSION), ctx.started};
}

// Deletes the lock file this process wrote; one another instance took over by force since
// is theirs to release.
void unlink_own_lock_file(const std::filesystem::path& lock_path, const LockContext& ctx) {
  const LockFileRead file = read_lock_file(lock_path);
  if (file.state != LockFileState::present) return;
  const auto holder = parse_holder(file.content);
  if (holder && !ctx.names_this_process(*holder)) return;
  ::unlink(lock_path.c_str());
}

// Anything at the path, a dangling link included; also when it cannot be told.
bool exists_as_anything(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Whether a save could have written a bundle at the (resolved) path: its last part is a name,
// and nothing but a file or a link stands there. No save writes beside or inside a folder.
bool may_be_a_bundle(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  return type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular ||
         type == std::filesystem::file_type::symlink;
}

}  // namespace

// A bundle reached through links has one lock: that of the file they lead to.
LockStatus lock_status(const LockRegistry& registry, const std::filesystem::path& given,
                       const std::optional<platform::RunningSet>& running) {
  const auto bundle = platform::resolved_path(given);
  if (registry.contains(lock_key(bundle))) return {LockVerdict::self_owned, std::nullopt};
  return judge_lock_at(lock_file_path(bundle), registry.context(), running);
}

AcquireOutcome acquire_lock(LockRegistry& registry, const std::filesystem::path& given,
                            bool force, const std::optional<platform::RunningSet>& running) {
  const auto bundle = platform::resolved_path(given);
  const std::string key = lock_key(bundle);
  const auto serial = registry.serialise(key);
  const LockContext& ctx = registry.context();
  const auto path = lock_file_path(bundle);
  LockStatus found = lock_status(registry, bundle, running);
  for (int round = 1;; ++round) {
    const AcquireOutcome refused{false, found.verdict, found.holder};
    if (found.verdict == LockVerdict::self_owned) return {true, found.verdict, found.holder};
    const bool stale = found.verdict == LockVerdict::stale_same_host ||
                       found.cut_short == CutShort::abandoned;
    if (!force && found.verdict != LockVerdict::free && !stale) return refused;

    const Holder holder = new_holder(ctx);
    // Free and stale locks are taken exclusively: when another instance was quicker,
    // the file it left is judged instead. A forced take simply replaces the file.
    Result<bool> taken = true;
    // The record a take-over replaced: the one it found still there, judged not running.
    std::optional<Holder> replaced;
    if (found.verdict == LockVerdict::free) {
      taken = create_lock_file(path, holder);
    } else if (stale && !force) {
      const auto over = take_over_lock_file(path, found.holder, holder, ctx);
      if (!over) return refused;
      // Lost to a running instance of this computer, which holds the lock or takes it now.
      if (over->end == TakeOverEnd::held) return {false, LockVerdict::self_double, over->holder};
      taken = over->end == TakeOverEnd::taken;
      replaced = found.holder;
    } else if (auto written = write_lock_file(path, holder); !written) {
      taken = platform::Failure{written.error()};
    }
    if (!taken) return refused;
    if (!*taken) {
      if (round == MAX_TAKE_ROUNDS) return refused;
      found = lock_status(registry, bundle, running);
      continue;
    }
    registry.insert(Registration{key, bundle, holder});
    registry.start_heartbeat();
    if (const auto now = ctx.now())
      (void)remove_stale_temporaries(bundle, {*now, LOCK_STALE_SECS, running, replaced}, ctx);
    return {true, found.verdict, found.holder};
  }
}

void release_lock(LockRegistry& registry, const std::filesystem::path& given) {
  const auto bundle = platform::resolved_path(given);
  const std::string key = lock_key(bundle);
  const auto serial = registry.serialise(key);
  if (!registry.erase(key)) return;
  unlink_own_lock_file(lock_file_path(bundle), registry.context());
}

void release_all_locks(LockRegistry& registry) {
  for (const Registration& r : registry.registrations()) release_lock(registry, r.bundle);
}

bool lock_registered(const LockRegistry& registry, const std::filesystem::path& bundle) {
  return registry.contains(lock_key(bundle));
}

Clearing clear_abandoned_bundle(LockRegistry& registry, const std::filesystem::path& given,
                                std::uint32_t pid, std::optional<std::uint64_t> started,
                                const std::optional<platform::RunningSet>& running) {
  const auto bundle = platform::resolved_path(given);
  // A path no save writes to (a damaged mark names one): nothing there was a writer's.
  if (!may_be_a_bundle(bundle)) return Clearing::done;
  const std::string key = lock_key(bundle);
  const auto serial = registry.serialise(key);
  // This process writes the bundle now.
  if (registry.contains(key)) return Clearing::look_again;
  const bool written = exists_as_anything(bundle);
  const LockContext& ctx = registry.context();
  const auto path = lock_file_path(bundle);
  const LockStatus found = judge_lock_at(path, ctx, running);
  const bool names_killed_writer = found.verdict == LockVerdict::stale_same_host &&
                                   found.holder->pid == pid && same_start(found.holder->process_start, started);
  // A bundle that exists was left whole: of what rewriting it left, only the temporary is
  // the killed writer's to clear, and only while its lock names that writer.
  if (written && !names_killed_writer) return Clearing::done;
  const Holder own = new_holder(ctx);
  std::optional<TakeOver> over;
  // No lock file: the writer was killed before its lock was in place, or (an earlier
  // version) while it took the lock over from another killed writer, the file moved aside.
  if (found.verdict == LockVerdict::free) {
    const auto created = create_lock_file(path, own);
    if (created && !*created) return Clearing::look_again;  // another writer was quicker
    if (created) over = TakeOver{TakeOverEnd::taken, {}};
  } else if (names_killed_writer || found.cut_short == CutShort::abandoned) {
    if (auto taking = take_over_lock_file(path, found.holder, own, ctx)) over = *taking;
  } else {
    // A writer of this computer at work on the bundle, or a record cut short that may still
    // be finished: what the killed writer left is looked at again once they are done. Any
    // other holder's lock is theirs.
    const bool pending =
        found.verdict == LockVerdict::self_double || found.cut_short == CutShort::pending;
    return pending ? Clearing::look_again : Clearing::done;
  }
  if (!over) return Clearing::done;
  if (over->end != TakeOverEnd::taken) return Clearing::look_again;
  // No writer of the bundle is at work now, and none starts before the lock is given back.
  ::unlink(platform::replacement_temp_path(bundle).c_str());
  const auto now = ctx.now();
  const bool waiting = remove_stale_temporaries(
      bundle, {now.value_or(0), now ? std::optional(LOCK_STALE_SECS) : std::nullopt, running}, ctx);
  unlink_own_lock_file(path, ctx);
  return waiting ? Clearing::look_again : Clearing::done;
}

platform::Result<void> save_guard(LockRegistry& registry, const std::filesystem::path& bundle,
                                  const std::optional<platform::RunningSet>& running) {
  if (lock_registered(registry, bundle)) return {};
  const AcquireOutcome outcome = acquire_lock(registry, bundle, false, running);
  if (outcome.acquired) return {};
  switch (outcome.verdict) {
    case LockVerdict::free:  // the lock file could not be written; the save may go on
    case LockVerdict::self_owned:
    case LockVerdict::stale_same_host:
      return {};
    case LockVerdict::self_double:
      return Failure{
          "このファイルは、いま開いているもう1つの Lumivex が編集中です。別名で保存してください。"};
    default:
      break;
  }
  const std::string who = outcome.holder && outcome.verdict != LockVerdict::broken
                              ? outcome.holder->user + "（" + outcome.holder->host + "）"
                              : "別のアプリまたは別のPC";
  return Failure{"このファイルは " + who +
                 " が編集中のため、上書き保存できません。別名で保存してください。"};
}

}  // namespace lumivex::lock
