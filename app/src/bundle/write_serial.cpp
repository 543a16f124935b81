#include "bundle/write_serial.hpp"

#include <map>
#include <memory>
#include <string>

namespace lumivex::bundle {

std::unique_lock<std::recursive_mutex> serialise_writes(const std::filesystem::path& bundle) {
  static std::mutex table_mutex;
  // One mutex per bundle ever saved; the table only grows, by one entry per bundle.
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(bundle, ec);
  if (ec) key = bundle;
  std::recursive_mutex* m;
  {
    std::lock_guard lock(table_mutex);
    auto& slot = table[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

}  // namespace lumivex::bundle
