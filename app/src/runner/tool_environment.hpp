#pragma once
// Where the tools live: the Python environment (PDAL, GDAL and PROJ beside it) and the
// folder of launcher scripts, and the environment variables a tool is started with.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumivex::runner {

struct ToolEnvironment {
  std::filesystem::path root;     // the environment folder
  std::filesystem::path python;   // root/bin/python3
  std::filesystem::path bin;      // root/bin, put first on the tool's PATH
  std::filesystem::path library;  // root/lib, where PDAL's plugins lie
  std::filesystem::path data;     // root/share, GDAL's and PROJ's data
  std::filesystem::path tools;    // the launcher-script folder
};

// "pdal-env" in the resources folder when it is a folder; else "pdalmin" under the
// user's miniconda3 environments when it is a folder, else "pdal" there unchecked.
// Scripts: "tools" in the resources folder when it is a folder, else dev_tools.
ToolEnvironment locate_environment(const std::optional<std::filesystem::path>& resources,
                                   const std::optional<std::string>& home,
                                   const std::filesystem::path& dev_tools);

// locate_environment for this program: its resources folder, $HOME and the launcher
// folder of the source tree it was built from.
ToolEnvironment find_environment();

// `base` ("NAME=value" entries) with PATH, PDAL_DRIVER_PATH, GDAL_DATA, PROJ_DATA and
// PROJ_LIB set for `env`, and OMP_WAIT_POLICY=PASSIVE unless `base` sets it; without any
// PYTHON… variable of `base`, and with PYTHONNOUSERSITE=1 and PYTHONSAFEPATH=1 for the
// interpreters a tool starts without -I. PATH gets no trailing ":" when the program has
// none, since an empty PATH entry would make the current folder searched.
std::vector<std::string> tool_variables(const ToolEnvironment& env,
                                        const std::vector<std::string>& base);

// The one sentence telling that env's interpreter cannot start: its folder missing, or
// there but broken.
std::string unusable_environment(const ToolEnvironment& env);

// This process's environment as "NAME=value" entries.
std::vector<std::string> own_variables();

}  // namespace lumivex::runner
