/*
 * Describes a process as the owner of something in a short text record, and judges from such a
 * record whether that owner still runs. this_process_record gathers the fields, record_text writes
 * them as lines in a fixed order, and parse_record accepts only that order, whole. owner_state
 * then weighs a parsed record against the caller's own and against /proc. What could not be read
 * is left empty, and an empty boot, machine or PID namespace never counts as a match.
 */
#include "platform/owner_record.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/running.hpp"

namespace lumivex::platform {
namespace {

// The earlier format, which write marks keep, and the one that adds the owner's kind.
constexpr std::string_view FORMAT_LINE = "lumivex process 1";
constexpr std::string_view KIND_FORMAT_LINE = "lumivex process 2";
constexpr std::string_view FORMAT_LINES[] = {FORMAT_LINE, KIND_FORMAT_LINE};
constexpr std::string_view KIND_KEY = "kind";
constexpr std::pair<OwnerKind, std::string_view> KIND_NAMES[] = {{OwnerKind::window, "window"},
                                                                  {OwnerKind::command_line, "command-line"}};
constexpr std::string_view END_LINE = "end";
// Begins with the line break before "end", so that a value which merely finishes in "end" does not
// close the record.
constexpr std::string_view RECORD_END = "\nend\n";

// The first line of a small system file, without blanks around it; empty when unreadable.
std::string first_line(const std::filesystem::path& path) {
  const auto fd = open_file(path, O_RDONLY);
  if (!fd) return {};
  char buf[256];
  const auto got = pread_some(fd->get(), buf, sizeof buf, 0);
  if (!got) return {};
  std::string_view text(buf, *got);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string machine_id() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
    if (std::string id = first_line(file); !id.empty()) return id;
  return {};
}

std::string kernel_host_name() {
  utsname names{};
  return ::uname(&names) == 0 ? std::string(names.nodename) : std::string();
}

std::string link_text(const std::filesystem::path& path) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// A line break inside a value would add a line and make parse_record refuse the whole record, so
// such a value is given up and written as empty.
std::string one_line(std::string value) {
  return value.find('\n') == std::string::npos ? value : std::string();
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number n{};
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Takes the whole text or nothing: "12x" stops at the x, and 4294967296 does not fit a 32-bit
  // id; both give none.
  if (err != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// The name of a kind in a record; empty for none.
std::string_view kind_name(OwnerKind kind) {
  for (const auto& [k, name] : KIND_NAMES)
    if (k == kind) return name;
  return {};
}

// Whether the record was written after this boot of the machine began.
bool written_this_boot(std::optional<std::int64_t> written, const std::filesystem::path& proc) {
  // With either time missing the answer is no, as it is for a record written in the very second
  // the boot began.
  const auto began = boot_time(proc);
  return written && began && *written > *began;
}

}  // namespace

OwnerRecord this_process_record(const std::filesystem::path& proc) {
  OwnerRecord self;
  self.machine = machine_id();
  self.host = kernel_host_name();
  self.boot = first_line(proc / "sys/kernel/random/boot_id");
  self.pid = static_cast<std::uint32_t>(::getpid());
  // A /proc of another PID namespace (one entered without mounting its own) counts other
  // ids: its "self" is not this id, and nothing read there names this process.
  if (link_text(proc / "self") == std::to_string(self.pid)) {
    // When this is skipped, both fields stay empty, and owner_state can tell the end of such an
    // owner within the same boot only by its lock.
    self.pid_ns = link_text(proc / "self/ns/pid");
    self.start = process_start_time(self.pid, proc);
  }
  return self;
}

std::string record_text(const OwnerRecord& record) {
  const std::string_view kind = kind_name(record.kind);
  // A record without a kind is written in the earlier format, so the first line and the number of
  // lines agree for parse_record.
  std::string text(kind.empty() ? FORMAT_LINE : KIND_FORMAT_LINE);
  // The order must stay that of KEYS in parse_record, which finds each value by its position.
  const std::pair<std::string_view, std::string> lines[] = {
      {"machine", one_line(record.machine)},
      {"host", one_line(record.host)},
      {"boot", one_line(record.boot)},
      {"pid-namespace", one_line(record.pid_ns)},
      {"pid", std::to_string(record.pid)},
      {"start", record.start ? std::to_string(*record.start) : std::string()},
      {"lock", record.holds_lock ? "1" : "0"},
      {"kind", std::string(kind)},
  };
  for (const auto& [key, value] : lines) {
    // Leaving the loop here drops nothing else only because the kind is the last line.
    if (key == KIND_KEY && kind.empty()) break;
    text += '\n';
    text += key;
    text += ' ';
    text += value;
  }
  text += RECORD_END;
  return text;
}

std::optional<OwnerRecord> parse_record(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines.back() != END_LINE) return std::nullopt;
  constexpr std::string_view KEYS[] = {"machine", "host", "boot", "pid-namespace", "pid", "start", "lock", KIND_KEY};
  const bool with_kind = lines.front() == KIND_FORMAT_LINE;
  // Seven keys without the kind, eight with it; with the format line and "end" that makes exactly
  // nine or ten lines.
  const std::size_t keys = std::size(KEYS) - (with_kind ? 0 : 1);
  if ((!with_kind && lines.front() != FORMAT_LINE) || lines.size() != keys + 2) return std::nullopt;
  std::string_view values[std::size(KEYS)];
  for (std::size_t i = 0; i < keys; ++i) {
    const std::string_view line = lines[i + 1], key = KEYS[i];
    // The blank after the key is required even before an empty value: "start " is a start that was
    // not known, "start" alone is refused.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return std::nullopt;
    values[i] = line.substr(key.size() + 1);
  }
  const auto pid = number<std::uint32_t>(values[4]);
  if (!pid) return std::nullopt;
  OwnerRecord record{std::string(values[0]), std::string(values[1]), std::string(values[2]),
                     std::string(values[3]), *pid, std::nullopt};
  // An empty start is kept as none, but one that is there and is no number spoils the whole
  // record.
  if (!values[5].empty()) {
    record.start = number<std::uint64_t>(values[5]);
    if (!record.start) return std::nullopt;
  }
  if (values[6] != "0" && values[6] != "1") return std::nullopt;
  record.holds_lock = values[6] == "1";
  // Without a kind line the record keeps the kind that OwnerRecord starts with.
  if (with_kind) {
    const auto named = std::find_if(std::begin(KIND_NAMES), std::end(KIND_NAMES),
                                    [&](const auto& k) { return k.second == values[7]; });
    if (named == std::end(KIND_NAMES)) return std::nullopt;
    record.kind = named->first;
  }
  return record;
}

// Measures a record at the head of a text that may go on after it; 0 when none is there. Only the
// first line and the end are looked at, so parse_record must still judge what lies between:
// "lumivex process 1\nend\n" measures 17 + 5 = 22 but does not parse.
std::size_t record_length(std::string_view text) {
  const bool begins = std::any_of(std::begin(FORMAT_LINES), std::end(FORMAT_LINES), [text](std::string_view format) {
    return text.starts_with(format) && text.size() > format.size() && text[format.size()] == '\n';
  });
  if (!begins) return 0;
  const std::size_t at = text.find(RECORD_END);
  return at == std::string_view::npos ? 0 : at + RECORD_END.size();
}

OwnerState owner_state(const OwnerRecord& record, const OwnerRecord& self, bool lock_taken,
                       std::optional<std::int64_t> written, const std::filesystem::path& proc) {
  // An equal boot id already proves the same running machine, so its id and host name are not
  // compared here.
  if (!record.boot.empty() && record.boot == self.boot) {
    // Whoever could take a lock that the owner held while it lived has proof of its end, whatever
    // PID namespace it ran in.
    if (record.holds_lock && lock_taken) return OwnerState::ended;
    // An id means something only within its own PID namespace, and without a start time a later
    // process given the same id could not be told from the owner.
    if (record.pid_ns.empty() || record.pid_ns != self.pid_ns || !record.start) return OwnerState::unknown;
    if (!process_runs(record.pid, proc)) return OwnerState::ended;
    const auto start = process_start_time(record.pid, proc);
    // If the record says start 5000 and the process with that id now started at 9000, the id was
    // given out again and the owner has ended. A start that cannot be read counts as running.
    return start && *start != *record.start ? OwnerState::ended : OwnerState::running;
  }
  // An empty machine id matches nothing, and the host name must agree as well, so two machines
  // that share an id but not a name stay apart.
  const bool same_machine = !record.machine.empty() && record.machine == self.machine && record.host == self.host;
  // No process outlives the start of its machine; one that wrote its record after this boot
  // began did not run on an earlier one.
  if (same_machine && !record.boot.empty() && !self.boot.empty())
    return written_this_boot(written, proc) ? OwnerState::unknown : OwnerState::ended;
  // A boot missing on either side: on this machine, on whatever boot, a lock given back is
  // its holder's end.
  if (same_machine && record.holds_lock && lock_taken) return OwnerState::ended;
  // A machine id missing on one side does not by itself make it another machine; a different host
  // name does.
  const bool another_machine =
      record.host != self.host || (!record.machine.empty() && !self.machine.empty() && record.machine != self.machine);
  // The callers treat the two answers differently: a folder whose owner is unproven goes once it
  // is old enough, one whose owner is unknown stays. So unproven is kept for a record that names
  // no boot and shows no sign of another machine.
  return record.boot.empty() && !another_machine ? OwnerState::unproven : OwnerState::unknown;
}

}  // namespace lumivex::platform
