#include "lock/project_lock.hpp"

#include <unistd.h>

#include "lock/lock_file.hpp"
#include "platform/file.hpp"

namespace lumivex::lock {
namespace {

using platform::Failure;

// Another instance may win the exclusive creation each time; after this many rounds
// the latest verdict stands.
constexpr int MAX_TAKE_ROUNDS = 3;

Holder new_holder(const LockContext& ctx) {
  const std::uint64_t now = ctx.now().value_or(0);
  return Holder{1, ctx.host, ctx.user, ctx.pid, now, now, std::string(APP_VERSION)};
}

bool names_this_process(const Holder& holder, const LockContext& ctx) {
  return holder.host == ctx.host && holder.pid == ctx.pid;
}

}  // namespace

// A bundle reached through links has one lock: that of the file they lead to.
LockStatus lock_status(const LockRegistry& registry, const std::filesystem::path& given,
                       const std::optional<platform::RunningSet>& running) {
  const auto bundle = platform::resolved_path(given);
  if (registry.contains(lock_key(bundle))) return {LockVerdict::self_owned, std::nullopt};
  return judge_lock_file(read_lock_file(lock_file_path(bundle)), registry.context(), running);
}

AcquireOutcome acquire_lock(LockRegistry& registry, const std::filesystem::path& given,
                            bool force, const std::optional<platform::RunningSet>& running) {
  const auto bundle = platform::resolved_path(given);
  const std::string key = lock_key(bundle);
  const auto serial = registry.serialise(key);
  const auto path = lock_file_path(bundle);
  LockStatus found = lock_status(registry, bundle, running);
  for (int round = 1;; ++round) {
    const AcquireOutcome refused{false, found.verdict, found.holder};
    if (found.verdict == LockVerdict::self_owned) return {true, found.verdict, found.holder};
    const bool takeable = force || found.verdict == LockVerdict::free ||
                          found.verdict == LockVerdict::stale_same_host;
    if (!takeable) return refused;

    const Holder holder = new_holder(registry.context());
    // Free and stale locks are taken exclusively: when another instance was quicker,
    // the file it left is judged instead. A forced take simply replaces the file.
    Result<bool> taken = true;
    if (found.verdict == LockVerdict::free)
      taken = create_lock_file(path, holder);
    else if (found.verdict == LockVerdict::stale_same_host && !force)
      taken = take_over_lock_file(path, *found.holder, holder);
    else if (auto written = write_lock_file(path, holder); !written)
      taken = platform::Failure{written.error()};
    if (!taken) return refused;
    if (!*taken) {
      if (round == MAX_TAKE_ROUNDS) return refused;
      found = lock_status(registry, bundle, running);
      continue;
    }
    registry.insert(Registration{key, bundle, holder});
    registry.start_heartbeat();
    if (const auto now = registry.context().now())
      remove_stale_temporaries(bundle, {*now, LOCK_STALE_SECS, registry.context().host, running});
    return {true, found.verdict, found.holder};
  }
}

void release_lock(LockRegistry& registry, const std::filesystem::path& given) {
  const auto bundle = platform::resolved_path(given);
  const std::string key = lock_key(bundle);
  const auto serial = registry.serialise(key);
  if (!registry.erase(key)) return;
  const auto path = lock_file_path(bundle);
  const LockFileRead file = read_lock_file(path);
  if (file.state != LockFileState::present) return;
  // A lock another instance took over by force is theirs to release.
  const auto holder = parse_holder(file.content);
  if (holder && !names_this_process(*holder, registry.context())) return;
  ::unlink(path.c_str());
}

void release_all_locks(LockRegistry& registry) {
  for (const Registration& r : registry.registrations()) release_lock(registry, r.bundle);
}

bool lock_registered(const LockRegistry& registry, const std::filesystem::path& bundle) {
  return registry.contains(lock_key(bundle));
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
