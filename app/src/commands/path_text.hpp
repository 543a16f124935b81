#pragma once
// Path texts as the page sends them: components separated by "/", repeated and trailing
// separators and "." components ignored.
#include <optional>
#include <string>
#include <string_view>

namespace lumivex::commands {

// The refusal of an output that is a file the command reads (the path follows).
inline constexpr std::string_view OUTPUT_IS_INPUT = "出力先が入力ファイルまたは開いているプロジェクトと同じです: ";

// The last component, or none when the path has none or it is "..".
std::optional<std::string> final_component(std::string_view path);

// The path without its last component: "" for a bare name, "/" for a name in the root,
// none when there is no component at all (an empty path or the root).
std::optional<std::string> parent_text(std::string_view path);

// The final component, or the whole path when there is none: the `name` of a save reply.
std::string display_name(std::string_view path);

// Whether text ends with suffix (lower-case ASCII), upper and lower case alike.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);

// A new COPC file beside `input`: its stem (".copc" cut once, any case) + suffix +
// ".copc.laz", e.g. "/scan/site.copc.laz" + "_ground" -> "/scan/site_ground.copc.laz".
std::string derived_output_path(std::string_view input, std::string_view suffix);

// The text with each mention of folder itself (not of a path inside it, nor of another folder
// whose name it begins) naming by_name instead, or none when it names folder nowhere: a work
// folder removed with a failure is told as the cache folder that holds it and stays.
std::optional<std::string> folder_renamed(std::string_view text, std::string_view folder, std::string_view by_name);

}  // namespace lumivex::commands
