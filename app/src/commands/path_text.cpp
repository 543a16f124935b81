/*
 * Works on paths purely as text, without asking the file system. split drops empty and "."
 * components, and final_component and parent_text build on its parts; derived_output_path joins
 * their results into a new name. folder_renamed stands apart and rewrites a folder's mentions
 * inside a message.
 */
#include "commands/path_text.hpp"

#include <vector>

namespace lumivex::commands {
namespace {

struct Split {
  bool rooted = false;
  std::vector<std::string_view> parts;
};

// The parts are views into path, so its text must outlive the Split. "/a//b/./" gives rooted with
// parts a and b; ".." is kept as a part, not resolved.
Split split(std::string_view path) {
  Split s;
  s.rooted = !path.empty() && path.front() == '/';
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") s.parts.push_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return s;
}

}  // namespace

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::optional<std::string> final_component(std::string_view path) {
  const Split s = split(path);
  if (s.parts.empty() || s.parts.back() == "..") return std::nullopt;
  return std::string(s.parts.back());
}

std::optional<std::string> parent_text(std::string_view path) {
  const Split s = split(path);
  if (s.parts.empty()) return std::nullopt;
  std::string parent = s.rooted ? "/" : "";
  for (std::size_t i = 0; i + 1 < s.parts.size(); ++i) {
    // The root's "/" already ends in a separator, so "/a/b" gives "/a" and not "//a".
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += s.parts[i];
  }
  return parent;
}

std::string display_name(std::string_view path) {
  return final_component(path).value_or(std::string(path));
}

std::string derived_output_path(std::string_view input, std::string_view suffix) {
  const std::string folder = parent_text(input).value_or(".");
  const std::string name = final_component(input).value_or("out");
  const std::size_t dot = name.rfind('.');
  // Without a dot, rfind gives npos and the whole name is the stem. "Site.COPC.laz" is cut to
  // "Site.COPC", then the next line takes off five characters and leaves "Site".
  std::string_view stem = std::string_view(name).substr(0, dot);
  if (ends_with_ignoring_case(stem, ".copc")) stem.remove_suffix(5);
  const std::string file = std::string(stem) + std::string(suffix) + ".copc.laz";
  // A bare input name has an empty parent, so the result stays a bare name rather than gaining a
  // leading "/".
  if (folder.empty()) return file;
  return folder.back() == '/' ? folder + file : folder + "/" + file;
}

std::optional<std::string> folder_renamed(std::string_view text, std::string_view folder, std::string_view by_name) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = text.find(folder); at != std::string_view::npos; at = text.find(folder, at + folder.size())) {
    const std::size_t end = at + folder.size();
    // A name goes on with ASCII; the sentences follow a folder with a space or Japanese.
    if (end < text.size() && text[end] != ' ' && static_cast<unsigned char>(text[end]) < 0x80) continue;
    out.append(text, kept, at - kept).append(by_name);
    kept = end;
  }
  // A replaced mention leaves kept just past its end, above 0, so 0 means nothing was replaced.
  if (kept == 0) return std::nullopt;
  return out.append(text, kept);
}

}  // namespace lumivex::commands
