/*
 * Renders a project as JSON within the size limit, handing the writer its refusal text in advance.
 */
#include "bundle/project_text.hpp"

namespace lumivex::bundle {

std::string project_too_large_text(const std::filesystem::path& bundle_path) {
  // The shift turns 67,108,864 bytes into 64 MiB.
  return "「" + bundle_path.string() + "」のプロジェクト文書が大きすぎます（上限 " +
         std::to_string(MAX_PROJECT_TEXT >> 20) + " MiB）";
}

platform::Result<std::string> project_text(const json::Json& project, const std::filesystem::path& bundle_path) {
  return json::pretty_json(project, MAX_PROJECT_TEXT, project_too_large_text(bundle_path));
}

}  // namespace lumivex::bundle
