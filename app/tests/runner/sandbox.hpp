#pragma once
// A test's own home: HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR point into a fresh folder,
// and the scripted launchers read their plan from the environment and record how they were
// started.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace lumivex::testing {

class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumivex-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("LUMIVEX_TEST_RECORD", record_path().c_str(), 1);
    ::unsetenv("LUMIVEX_TEST_PLAN");
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path record_path() const { return root_ / "record.json"; }

  // What the next launcher does (see launchers/scripted.py).
  void plan(const nlohmann::json& plan) const {
    ::setenv("LUMIVEX_TEST_PLAN", plan.dump().c_str(), 1);
  }
  // How the last launcher was started: argv, env, jobs.
  nlohmann::json record() const { return nlohmann::json::parse(read_file(record_path())); }
  // The bytes of the job file the last launcher was given.
  std::string job_bytes() const { return read_file(record_path().string() + ".job"); }

 private:
  std::filesystem::path root_;
};

}  // namespace lumivex::testing
