#include "platform/owner_record.hpp"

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

constexpr std::string_view FORMAT_LINE = "lumivex process 1";
constexpr std::string_view END_LINE = "end";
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

std::string link_text(const char* path) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

std::string one_line(std::string value) {
  return value.find('\n') == std::string::npos ? value : std::string();
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number n{};
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

OwnerRecord this_process_record() {
  OwnerRecord self;
  self.machine = machine_id();
  self.host = kernel_host_name();
  self.boot = first_line("/proc/sys/kernel/random/boot_id");
  self.pid = static_cast<std::uint32_t>(::getpid());
  if (link_text("/proc/self") == std::to_string(self.pid)) {
    self.pid_ns = link_text("/proc/self/ns/pid");
    self.start = process_start_time(self.pid);
  }
  return self;
}

std::string record_text(const OwnerRecord& record) {
  std::string text(FORMAT_LINE);
  const std::pair<const char*, std::string> lines[] = {
      {"machine", one_line(record.machine)},
      {"host", one_line(record.host)},
      {"boot", one_line(record.boot)},
      {"pid-namespace", one_line(record.pid_ns)},
      {"pid", std::to_string(record.pid)},
      {"start", record.start ? std::to_string(*record.start) : std::string()},
      {"lock", record.holds_lock ? "1" : "0"},
  };
  for (const auto& [key, value] : lines) {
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
  constexpr const char* KEYS[] = {"machine", "host", "boot", "pid-namespace", "pid", "start", "lock"};
  constexpr std::size_t LINES = std::size(KEYS) + 2;
  if (lines.size() != LINES || lines.front() != FORMAT_LINE || lines.back() != END_LINE) return std::nullopt;
  std::string_view values[std::size(KEYS)];
  for (std::size_t i = 0; i < std::size(KEYS); ++i) {
    const std::string_view line = lines[i + 1], key = KEYS[i];
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return std::nullopt;
    values[i] = line.substr(key.size() + 1);
  }
  const auto pid = number<std::uint32_t>(values[4]);
  if (!pid) return std::nullopt;
  OwnerRecord record{std::string(values[0]), std::string(values[1]), std::string(values[2]),
                     std::string(values[3]), *pid, std::nullopt};
  if (!values[5].empty()) {
    record.start = number<std::uint64_t>(values[5]);
    if (!record.start) return std::nullopt;
  }
  if (values[6] != "0" && values[6] != "1") return std::nullopt;
  record.holds_lock = values[6] == "1";
  return record;
}

std::size_t record_length(std::string_view text) {
  if (!text.starts_with(FORMAT_LINE) || text.size() == FORMAT_LINE.size() || text[FORMAT_LINE.size()] != '\n')
    return 0;
  const std::size_t at = text.find(RECORD_END);
  return at == std::string_view::npos ? 0 : at + RECORD_END.size();
}

OwnerState owner_state(const OwnerRecord& record, const OwnerRecord& self, bool lock_taken,
                       const std::filesystem::path& proc) {
  if (!record.boot.empty() && record.boot == self.boot) {
    if (record.holds_lock && lock_taken) return OwnerState::ended;
    if (record.pid_ns.empty() || record.pid_ns != self.pid_ns || !record.start) return OwnerState::unknown;
    if (!process_runs(record.pid, proc)) return OwnerState::ended;
    const auto start = process_start_time(record.pid, proc);
    return start && *start != *record.start ? OwnerState::ended : OwnerState::running;
  }
  // No process outlives the start of its machine.
  const bool same_machine = !record.machine.empty() && record.machine == self.machine && record.host == self.host;
  if (same_machine && !record.boot.empty() && !self.boot.empty()) return OwnerState::ended;
  return OwnerState::unknown;
}

}  // namespace lumivex::platform
