#pragma once
// The shipped open-source notices: where they lie, and the licence summary's text.
#include <filesystem>
#include <optional>

namespace lumivex::system {

inline constexpr const char* NOTICES_FILE = "THIRD-PARTY-NOTICES.txt";
inline constexpr const char* SUMMARY_FILE = "third-party-summary.json";

// The resources folder beside the program when it is a folder; else the portable
// install's "Lumivex/portable/resources" in the user's cache home when that is a folder.
// Looked up anew at every call.
std::optional<std::filesystem::path> notices_path();
// The same for a program at `exe`.
std::optional<std::filesystem::path> notices_path_beside(const std::filesystem::path& exe);

}  // namespace lumivex::system
