#pragma once
// A process's own folder in the cache folder, "<pid>-<16 hex digits>": made exclusively
// under a fresh name, so no process ever works in a folder an ended one left (the same id
// in another PID namespace, on another machine or later on this one), and proven its own
// while it runs by the lock it holds on the folder's record ".owner" (flock, shared, for the
// process's whole life) and by the record itself (owner_record.hpp). A process that uses
// files in another process's folder holds that lock shared too while it uses them: a
// clean-up removes only a folder whose lock it takes alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file.hpp"
#include "platform/owner_record.hpp"

namespace lumivex::platform {

inline constexpr std::string_view OWNER_FILE = ".owner";

// Whether name is that of a folder made as above.
bool is_process_folder_name(std::string_view name);

// What this process is, which its folder's record says (the command line unless set), set
// before its folder is claimed.
void set_owner_kind(OwnerKind kind);

// This process's folder in cache, made and claimed at the first call for that cache (a
// later call for another cache, as tests make, claims anew there). When it cannot be made or
// claimed, its path all the same, so that whoever writes there next names it in the failure;
// the claim is tried again at the next call.
std::filesystem::path claimed_folder(const std::filesystem::path& cache);
// Whether folder is the one this process claimed.
bool is_claimed_folder(const std::filesystem::path& folder);
// Removes this process's folder, if it made one, and gives up its lock.
void remove_claimed_folder();

// The process folder of cache that path lies in (also through links, or a cache folder
// reached through one), or none: a path elsewhere, the cache folder itself, a folder of
// another form.
std::optional<std::filesystem::path> process_folder_of(const std::filesystem::path& path,
                                                       const std::filesystem::path& cache);

// Holds another process's folder for as long as the value lives: the lock of its record
// taken shared, waiting while a clean-up looks into it. Nothing is held where the folder has
// no record, is gone (a clean-up removed it meanwhile) or its lock cannot be had.
class FolderHold {
 public:
  explicit FolderHold(const std::filesystem::path& folder);
  bool held() const { return lock_.valid(); }

 private:
  UniqueFd lock_;
};

// What a look into another process's folder finds. While `lock` is held (taken by the look,
// without waiting), nobody else can hold the folder.
struct FolderLook {
  enum class Owner {
    holds_lock,  // its owner runs, on this machine or one that shares the disk's locks
    unreadable,  // a record this user cannot open or read, or one that is no file
    unrecorded,  // no record, or none whole: a claim cut short (its owner killed in the middle)
    recorded,
  } owner = Owner::unrecorded;
  std::optional<OwnerRecord> record;
  UniqueFd lock;
  bool locked = false;  // the lock taken: not where the file system has no locks
  std::optional<std::int64_t> written;  // when the record was last written, seconds since 1970
};
FolderLook look_into(const std::filesystem::path& folder);

}  // namespace lumivex::platform
