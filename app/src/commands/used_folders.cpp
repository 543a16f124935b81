/*
 * Collects the distinct process folders that a JSON payload's strings lie in, then takes one hold
 * on each; the holds last as long as the returned vector keeps them.
 */
#include "commands/used_folders.hpp"

#include <algorithm>
#include <string>

namespace lumivex::commands {
namespace fs = std::filesystem;

std::vector<platform::FolderHold> hold_used_folders(const Payload& payload, const fs::path& cache) {
  std::vector<platform::FolderHold> holds;
  const Json* object = std::get_if<Json>(&payload);
  if (object == nullptr || !object->is_object()) return holds;
  std::vector<fs::path> folders;
  const auto add = [&](const Json& value) {
    if (!value.is_string()) return;
    const std::string& text = value.get_ref<const std::string&>();
    // A path handed to the system ends at its first NUL, so text containing one cannot name a
    // file.
    if (text.empty() || text.find('\0') != std::string::npos) return;
    const auto folder = platform::process_folder_of(text, cache);
    if (folder && !platform::is_claimed_folder(*folder) &&
        std::find(folders.begin(), folders.end(), *folder) == folders.end())
      folders.push_back(*folder);
  };
  // Looks one list deep: strings in a list are taken, those in a nested object or a list within a
  // list are not.
  for (const Json& value : *object) {
    add(value);
    if (value.is_array())
      for (const Json& item : value) add(item);
  }
  holds.reserve(folders.size());
  for (const fs::path& folder : folders) holds.emplace_back(folder);
  return holds;
}

}  // namespace lumivex::commands
