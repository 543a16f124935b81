#pragma once
// Commands for what the page needs of the system outside projects and tools: memory
// figures, the notices, and opening links.
#include <filesystem>
#include <optional>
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

// The two notices commands for a given notices folder (none: there is none).
Result<void> open_notices_in(const std::optional<std::filesystem::path>& folder);
Result<std::string> third_party_summary_in(const std::optional<std::filesystem::path>& folder);

}  // namespace lumivex::commands
