// The allow-list of the shell's operations: what the page may call and what it may not.
#include <gtest/gtest.h>

#include <string>

#include "shell/shell_ops.hpp"

namespace lumivex::shell {
namespace {

struct OpCase {
  const char* op;
  bool granted;
};

class ShellOps : public testing::TestWithParam<OpCase> {};

// The granted flag is compared both ways, so the test fails when a listed operation is dropped as
// well as when a refused one is let in.
TEST_P(ShellOps, FollowTheAllowList) { EXPECT_EQ(shell_op_granted(GetParam().op), GetParam().granted); }

// Names must match exactly: a capital letter, a trailing space or an empty name is refused. A new
// operation of the shell needs a row here with the answer the page should get.
INSTANTIATE_TEST_SUITE_P(
    Ops, ShellOps,
    testing::Values(OpCase{"app.name", true}, OpCase{"app.version", true},
                    OpCase{"app.identifier", true}, OpCase{"window.title", true},
                    OpCase{"window.set_title", true}, OpCase{"window.destroy", true},
                    OpCase{"window.inner_size", true}, OpCase{"window.is_maximized", true},
                    OpCase{"window.toggle_maximize", true}, OpCase{"event.listen", true},
                    OpCase{"dialog.open", true}, OpCase{"dialog.save", true},
                    OpCase{"dialog.message", true},
                    // Not granted: changing the window's size, place or state, closing it
                    // by request, new windows, and any dialog but the three.
                    OpCase{"window.set_size", false}, OpCase{"window.set_position", false},
                    OpCase{"window.minimize", false}, OpCase{"window.maximize", false},
                    OpCase{"window.set_fullscreen", false}, OpCase{"window.close", false},
                    OpCase{"window.create", false}, OpCase{"webview.create", false},
                    OpCase{"dialog.ask", false}, OpCase{"dialog.confirm", false},
                    OpCase{"fs.read_file", false}, OpCase{"shell.open", false},
                    OpCase{"App.name", false}, OpCase{"app.name ", false}, OpCase{"", false}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in a test name, so other characters
      // become underscores: "app.name" gives "op_app_name_granted0". The empty operation, the last
      // row, gives "op__refused27".
      std::string name = std::string(info.param.op) + (info.param.granted ? "_granted" : "_refused");
      // The cast is needed because isalnum is undefined for negative char values.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      // The index keeps names unique where two operations differ only in characters that became
      // underscores.
      return "op_" + name + std::to_string(info.index);
    });

TEST(ShellOps, RefusalNamesTheOperation) {
  EXPECT_EQ(shell_op_refused("window.set_size"), "shell operation window.set_size not allowed");
}

}  // namespace
}  // namespace lumivex::shell
