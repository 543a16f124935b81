#include "bundle/write_serial.hpp"

#include <map>
#include <memory>
#include <string>

#include "platform/file.hpp"

namespace lumivex::bundle {

std::unique_lock<std::recursive_mutex> serialise_writes(const std::filesystem::path& bundle) {
  static std::mutex table_mutex;
  // One mutex per bundle ever saved; the table only grows, by one entry per bundle.
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  const std::string key = platform::resolved_path(bundle).string();
  std::recursive_mutex* m;
  {
    std::lock_guard lock(table_mutex);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

}  // namespace lumivex::bundle
