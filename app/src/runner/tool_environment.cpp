#include "runner/tool_environment.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "platform/folders.hpp"

#ifndef LUMIVEX_DEV_TOOLS_DIR
#error "LUMIVEX_DEV_TOOLS_DIR: the launcher folder of the source tree, set by the build"
#endif

namespace lumivex::runner {
namespace fs = std::filesystem;
namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ToolEnvironment locate_environment(const std::optional<fs::path>& resources,
                                   const std::optional<std::string>& home,
                                   const fs::path& dev_tools) {
  ToolEnvironment env;
  if (resources && is_folder(*resources / "pdal-env")) {
    env.root = *resources / "pdal-env";
  } else {
    const fs::path envs = fs::path(home.value_or("")) / "miniconda3" / "envs";
    env.root = is_folder(envs / "pdalmin") ? envs / "pdalmin" : envs / "pdal";
  }
  env.bin = env.root / "bin";
  env.python = env.bin / "python3";
  env.library = env.root / "lib";
  env.data = env.root / "share";
  env.tools = resources && is_folder(*resources / "tools") ? *resources / "tools" : dev_tools;
  return env;
}

ToolEnvironment find_environment() {
  const char* home = std::getenv("HOME");
  return locate_environment(platform::resources_dir(),
                            home ? std::optional<std::string>(home) : std::nullopt,
                            LUMIVEX_DEV_TOOLS_DIR);
}

std::vector<std::string> tool_variables(const ToolEnvironment& env,
                                        const std::vector<std::string>& base) {
  static constexpr std::string_view SET[] = {"PATH", "PDAL_DRIVER_PATH", "GDAL_DATA",
                                             "PROJ_DATA", "PROJ_LIB"};
  std::string own_path;
  bool own_wait_policy = false;
  std::vector<std::string> vars;
  for (const std::string& entry : base) {
    const std::string_view name = name_of(entry);
    if (name == "PATH") own_path = entry.substr(5);
    own_wait_policy = own_wait_policy || name == "OMP_WAIT_POLICY";
    // The user's Python settings (PYTHONPATH, PYTHONHOME, PYTHONSTARTUP, PYTHONUSERBASE, …)
    // are another Python's: none reaches the tools or the interpreters they start.
    bool replaced = name.starts_with("PYTHON");
    for (std::string_view set : SET) replaced = replaced || name == set;
    if (!replaced) vars.push_back(entry);
  }
  const std::string proj = (env.data / "proj").string();
  vars.push_back("PATH=" + env.bin.string() + (own_path.empty() ? "" : ":" + own_path));
  vars.push_back("PDAL_DRIVER_PATH=" + env.library.string());
  vars.push_back("GDAL_DATA=" + (env.data / "gdal").string());
  vars.push_back("PROJ_DATA=" + proj);
  vars.push_back("PROJ_LIB=" + proj);
  // The kernels run thousands of short parallel loops (one per culled block); spinning
  // idle threads would take the cores from the window and, on a busy machine, make each
  // loop wait a scheduler slice. A setting of the user's own is kept.
  if (!own_wait_policy) vars.push_back("OMP_WAIT_POLICY=PASSIVE");
  // The launcher runs isolated (-I); the interpreters the tools start themselves without it
  // (their worker processes) likewise skip the user's site folder and put no working folder
  // on their path.
  vars.push_back("PYTHONNOUSERSITE=1");
  vars.push_back("PYTHONSAFEPATH=1");
  return vars;
}

std::string unusable_environment(const ToolEnvironment& env) {
  const std::string what = is_folder(env.root) ? "が壊れていて Python が起動しないため" : "が見つからないため";
  return "ツールを実行する Python 環境のフォルダー「" + env.root.string() + "」" + what +
         "、ツールを起動できません。";
}

std::vector<std::string> own_variables() {
  std::vector<std::string> vars;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry)
    vars.emplace_back(*entry);
  return vars;
}

}  // namespace lumivex::runner
