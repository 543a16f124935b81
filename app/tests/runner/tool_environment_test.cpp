/*
 * Checks how locate_environment chooses among candidate folders and how tool_variables turns a
 * list of NAME=value strings into the one for a tool. The location tests create some of the
 * folders in a sandbox and compare the resulting paths; no interpreter is put there, so the choice
 * rests on folders alone. The variable tests need no files, since they pass the base list in and
 * inspect the returned vector.
 */
#include "runner/tool_environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "runner/sandbox.hpp"

namespace lumivex::runner {
namespace {
namespace fs = std::filesystem;

// Members are initialized in the order of declaration, so box must stay first: the paths below are
// built from its root. Sandbox creates home itself, while resources is just a path until a test
// makes it.
class ToolEnvironmentTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  fs::path resources = box.root() / "resources";
  fs::path home = box.root() / "home";
  fs::path dev = box.root() / "dev-tools";
};

TEST_F(ToolEnvironmentTest, PrefersTheEnvironmentAndToolsInTheResourcesFolder) {
  fs::create_directories(resources / "pdal-env");
  fs::create_directories(resources / "tools");
  // A usable fallback exists too, so the expectations show that the resources folder wins over the
  // home folder.
  fs::create_directories(home / "miniconda3/envs/pdalmin");
  const ToolEnvironment env = locate_environment(resources, home.string(), dev);
  EXPECT_EQ(env.python, resources / "pdal-env/bin/python3");
  EXPECT_EQ(env.library, resources / "pdal-env/lib");
  EXPECT_EQ(env.data, resources / "pdal-env/share");
  EXPECT_EQ(env.tools, resources / "tools");
}

TEST_F(ToolEnvironmentTest, FallsBackToMinicondaPdalminThenPdal) {
  fs::create_directories(resources);
  std::ofstream(resources / "pdal-env");  // a file, not a folder: does not count
  // Neither Miniconda folder exists yet, and still the pdal path comes back: the last candidate is
  // returned without having to exist.
  EXPECT_EQ(locate_environment(resources, home.string(), dev).python,
            home / "miniconda3/envs/pdal/bin/python3");
  fs::create_directories(home / "miniconda3/envs/pdalmin");
  const ToolEnvironment env = locate_environment(resources, home.string(), dev);
  EXPECT_EQ(env.root, home / "miniconda3/envs/pdalmin");
  // The tools folder is chosen separately from the environment: resources exists but holds no
  // tools folder, so dev is used.
  EXPECT_EQ(env.tools, dev);
}

TEST_F(ToolEnvironmentTest, WithoutResourcesOrHomeThePathIsRelative) {
  const ToolEnvironment env = locate_environment(std::nullopt, std::nullopt, dev);
  EXPECT_EQ(env.python, fs::path("miniconda3/envs/pdal/bin/python3"));
  EXPECT_EQ(env.tools, dev);
}

TEST(ToolVariables, SetsTheToolVariablesAndKeepsTheRest) {
  ToolEnvironment env;
  env.root = "/e";
  env.bin = "/e/bin";
  env.library = "/e/lib";
  env.data = "/e/share";
  // PATHX shares its first letters with PATH and must pass through untouched, so names have to
  // match up to the equals sign. The old PROJ_LIB is replaced, not kept beside the new one.
  const auto vars = tool_variables(env, {"HOME=/h", "PATH=/usr/bin:/bin", "PROJ_LIB=/old", "PATHX=1"});
  // Order counts in this comparison: kept entries come first in their given order, then the ones
  // set for the tool.
  const std::vector<std::string> expected{"HOME=/h", "PATHX=1", "PATH=/e/bin:/usr/bin:/bin",
                                          "PDAL_DRIVER_PATH=/e/lib", "GDAL_DATA=/e/share/gdal",
                                          "PROJ_DATA=/e/share/proj", "PROJ_LIB=/e/share/proj",
                                          "OMP_WAIT_POLICY=PASSIVE", "PYTHONNOUSERSITE=1",
                                          "PYTHONSAFEPATH=1"};
  EXPECT_EQ(vars, expected);
}

TEST(ToolVariables, TheUsersPythonSettingsStayBehindAndTheRestReachTheTool) {
  // MY_PYTHONPATH and PYTHO are near misses: only names that begin with the whole word PYTHON are
  // dropped.
  const std::vector<std::string> kept{"LANG=ja_JP.UTF-8", "LC_ALL=C.UTF-8", "OMP_NUM_THREADS=2",
                                      "LV_PROC_TILES=1", "MY_PYTHONPATH=/k", "PYTHO=1"};
  std::vector<std::string> base{"PYTHONPATH=/other/site-packages", "PYTHONHOME=/nonexistent",
                                "PYTHONSTARTUP=/h/startup.py", "PYTHONUSERBASE=/h/.local",
                                "PYTHONNOUSERSITE=", "PYTHONSAFEPATH=", "PYTHONINSPECT=1",
                                "PYTHON_CPU_COUNT=1", "PYTHONIOENCODING=latin-1"};
  // Placed after the second entry, so that dropped variables stand on both sides of the kept ones.
  base.insert(base.begin() + 2, kept.begin(), kept.end());
  const auto vars = tool_variables(ToolEnvironment{}, base);
  std::vector<std::string> python, rest;
  for (const std::string& v : vars) (v.starts_with("PYTHON") ? python : rest).push_back(v);
  EXPECT_EQ(python, (std::vector<std::string>{"PYTHONNOUSERSITE=1", "PYTHONSAFEPATH=1"}));
  EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + 6), kept);
}

// PASSIVE is only a default: a policy already in the base list stays, and no second entry is
// added.
TEST(ToolVariables, KeepsTheUsersOwnWaitPolicy) {
  ToolEnvironment env;
  const auto vars = tool_variables(env, {"OMP_WAIT_POLICY=ACTIVE"});
  EXPECT_EQ(std::count_if(vars.begin(), vars.end(),
                          [](const std::string& v) { return v.starts_with("OMP_WAIT_POLICY="); }),
            1);
  EXPECT_NE(std::find(vars.begin(), vars.end(), "OMP_WAIT_POLICY=ACTIVE"), vars.end());
}

// A PATH of "/e/bin:" would end in an empty entry, which is searched as the current folder, so the
// separator may appear only when there is an old value to join.
TEST(ToolVariables, AnUnsetPathLeavesNoEmptyEntry) {
  ToolEnvironment env;
  env.bin = "/e/bin";
  const auto vars = tool_variables(env, {"HOME=/h"});
  EXPECT_NE(std::find(vars.begin(), vars.end(), "PATH=/e/bin"), vars.end());
}

}  // namespace
}  // namespace lumivex::runner
