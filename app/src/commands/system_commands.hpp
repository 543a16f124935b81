#pragma once
// Commands for what the page needs of the system outside projects and tools: memory
// figures, the notices, and opening links.
#include <string>
#include <tuple>

#include "commands/args.hpp"
#include "commands/json.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

struct UrlArgs {
  std::string url;
  static constexpr auto fields() { return std::tuple{field("url", &UrlArgs::url)}; }
};

Result<Json> available_memory_mb();
Result<Json> memory_pressure();
Result<void> open_notices();
Result<void> open_external(const UrlArgs& args);
Result<std::string> third_party_summary();

}  // namespace lumivex::commands
