/*
 * Gives each test an empty folder of its own, named after the process, suite and test, so that
 * test programs running side by side do not share one.
 */
#pragma once
// A scratch folder per test, removed afterwards; with the whole-file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "support/files.hpp"

namespace lumivex::testing {

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have slashes in their names, which would make nested folders.
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() /
           ("lumivex-test-" + std::to_string(::getpid()) + "-" + name);
    // A process number can come round again, so an old folder may still be there.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code the removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  std::filesystem::path dir_;
};

}  // namespace lumivex::testing
