#pragma once
// A record of one process that owns something in the user's folders (its cache directory,
// the mark of a write under way): the machine, its boot, the PID namespace the process id
// counts in, the id and the process's start time. Those folders may lie on a disk that
// other machines, or containers with PID namespaces of their own, share: a process id says
// which process it was only to a reader on the same boot of the same machine, in the same
// PID namespace.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumivex::platform {

// Which front end a process is: what a cache directory's clean-up leaves of it once it has
// ended depends on it (folders.hpp).
enum class OwnerKind {
  unrecorded,    // a write mark's writer, or a directory an earlier version recorded
  window,        // its files are its own: they go with it
  command_line,  // its replies name files in its directory, which later runs take
};

struct OwnerRecord {
  std::string machine;  // /etc/machine-id, empty when there is none
  std::string host;     // the kernel's host name
  std::string boot;     // /proc/sys/kernel/random/boot_id: new at every start of the machine
  // The link text of /proc/self/ns/pid ("pid:[4026531836]"); empty when /proc is not that
  // of this process's PID namespace (its "self" is not this process's id), where no id read
  // there can be judged.
  std::string pid_ns;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start;  // field 22 of /proc/<pid>/stat
  // Whether the process holds a lock (flock) on the file that holds the record for its whole
  // life: a cache directory's record, once its claim took the lock.
  bool holds_lock = false;
  OwnerKind kind = OwnerKind::unrecorded;

  friend bool operator==(const OwnerRecord&, const OwnerRecord&) = default;
};

// This process's record, read afresh (holding no lock, of no kind), its process read in the
// process table `proc`.
OwnerRecord this_process_record(const std::filesystem::path& proc = "/proc");

// Lines of "key value" after a first line naming the format, ended by the line "end", so
// that a record cut short reads as none. A value holding a line break is written empty. A
// record of a kind is written in the format that names it ("kind window" or "kind
// command-line"); one without, as a write mark's, in the earlier one, which earlier versions read.
std::string record_text(const OwnerRecord& record);
std::optional<OwnerRecord> parse_record(std::string_view text);
// The length of the record that text begins with, through its "end" line; 0 when text does
// not begin with one (or one cut short).
std::size_t record_length(std::string_view text);

enum class OwnerState {
  running,
  ended,
  unknown,   // another machine or PID namespace, or what cannot be told: left to its own
  unproven,  // a record without a boot that its lock does not prove ended: judged by its age
};

// What `self` can tell of the recorded owner, looking into its process table `proc`. On the
// same boot (one kernel, whatever the PID namespaces): ended when its lock was given back
// (`lock_taken`: self has just taken the lock of the record's file, which a record holding
// one says its owner held for its whole life; the kernel gives it back only once that
// process has ended); else, in the same PID namespace, ended when the id does not run or
// runs with another start time. On another boot of the same machine (machine id and host
// name alike), ended, unless the record was written (`written`, seconds since 1970) after
// this boot began ("btime" of `proc`/stat): a twin of this machine, cloned with its
// identity, wrote it. Where either side has no boot (a run without /proc), this machine's
// record whose lock was given back is ended, and a record without a boot that is not
// another machine's proves nothing (unproven). Anything else unknown: another machine,
// whose lock this one may not see, or another PID namespace without the lock.
OwnerState owner_state(const OwnerRecord& record, const OwnerRecord& self, bool lock_taken,
                       std::optional<std::int64_t> written = std::nullopt,
                       const std::filesystem::path& proc = "/proc");

}  // namespace lumivex::platform
