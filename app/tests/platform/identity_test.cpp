// Host and user names: the environment first, then the system.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>

#include "platform/identity.hpp"

namespace lumivex::platform {
namespace {

// Saves the variables a test changes and puts them back.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : NAMES)
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      else saved_.emplace_back(name, std::nullopt);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
  }
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  static constexpr const char* NAMES[] = {"COMPUTERNAME", "HOSTNAME", "USERNAME", "USER"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string kernel_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(Identity, HostNameFallsBackToTheKernelsWhenNotExported) {
  set("COMPUTERNAME", nullptr);
  set("HOSTNAME", nullptr);
  EXPECT_EQ(host_name(), kernel_host_name());
  EXPECT_NE(host_name(), "unknown");
}

TEST_F(Identity, HostNameTakesTheEnvironmentInOrder) {
  set("COMPUTERNAME", "PC-01");
  set("HOSTNAME", "box");
  EXPECT_EQ(host_name(), "PC-01");
  set("COMPUTERNAME", "");
  EXPECT_EQ(host_name(), "");  // set to the empty text still counts as set
  set("COMPUTERNAME", "bad\xff");
  EXPECT_EQ(host_name(), "box");
}

TEST_F(Identity, UserNameTakesTheEnvironmentThenThePasswordDatabase) {
  set("USERNAME", "taro");
  set("USER", "jiro");
  EXPECT_EQ(user_name(), "taro");
  set("USERNAME", nullptr);
  EXPECT_EQ(user_name(), "jiro");
  set("USER", nullptr);
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(user_name(), me->pw_name);
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("Ölwerk 現場 🙂"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

// A name in another encoding shown exactly: each byte that begins no sequence as "\xNN", the
// valid text around it as it is.
TEST(Utf8, EscapesWhatIsNotUtf8) {
  EXPECT_EQ(escaped_utf8("/home/Ölwerk 現場"), "/home/Ölwerk 現場");
  EXPECT_EQ(escaped_utf8("/home/caf\xe9/.cache"), "/home/caf\\xE9/.cache");
  EXPECT_EQ(escaped_utf8("a\xe6\x97" "b"), "a\\xE6\\x97b");  // a sequence cut short
  EXPECT_EQ(escaped_utf8("\xc0\xaf"), "\\xC0\\xAF");          // overlong
}

}  // namespace
}  // namespace lumivex::platform
