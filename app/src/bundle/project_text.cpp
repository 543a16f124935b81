#include "bundle/project_text.hpp"

#include <algorithm>

namespace lumivex::bundle {

platform::Result<std::string> project_text(const nlohmann::json& project) {
  try {
    return project.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return platform::Failure{e.what()};
  }
}

std::uint64_t padded_size(std::uint64_t text_size) {
  return std::max(2 * text_size, MIN_PROJECT_MEMBER_SIZE);
}

}  // namespace lumivex::bundle
