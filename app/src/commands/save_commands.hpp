#pragma once
// save_project_bundle, save_project_edit, save_project_with_overlay: a project stored as
// a bundle, after the save guard has made sure no other editor holds it. A save that
// rebuilt the bundle (save_project_edit when the document outgrew its room,
// save_project_with_overlay always) replies where its members now lie (`offsets`).
#include <optional>
#include <string>
#include <tuple>

#include "commands/args.hpp"
#include "commands/json.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

struct SaveBundleArgs {
  std::string path;
  Json project;
  std::string copc;
  std::optional<std::string> overlay;
  std::optional<std::string> seg;
  static constexpr auto fields() {
    using A = SaveBundleArgs;
    return std::tuple{field("path", &A::path), field("project", &A::project), field("copc", &A::copc),
                      field("overlay", &A::overlay), field("seg", &A::seg)};
  }
};

struct SaveEditArgs {
  std::string path;
  Json project;
  static constexpr auto fields() {
    return std::tuple{field("path", &SaveEditArgs::path), field("project", &SaveEditArgs::project)};
  }
};

struct SaveWithOverlayArgs {
  std::string path;
  Json project;
  std::optional<std::string> overlay;
  std::optional<std::string> seg;
  static constexpr auto fields() {
    using A = SaveWithOverlayArgs;
    return std::tuple{field("path", &A::path), field("project", &A::project),
                      field("overlay", &A::overlay), field("seg", &A::seg)};
  }
};

Result<Json> save_project_bundle(const SaveBundleArgs& args);
Result<Json> save_project_edit(const SaveEditArgs& args);
Result<Json> save_project_with_overlay(const SaveWithOverlayArgs& args);

}  // namespace lumivex::commands
