// The browser's own shortcut keys are swallowed; the page's own keys pass.
#include <gtest/gtest.h>

#include <string>

#include "shell/browser_keys.hpp"

namespace lumivex::shell {
namespace {

// The state is a plain integer because masks joined with | do not turn back into the enum by
// themselves; the test casts it at the call.
struct KeyCase {
  const char* name;
  guint keyval;
  unsigned state;
  bool browser;
};

class BrowserKeys : public testing::TestWithParam<KeyCase> {};

// Checks the decision alone, from key value and modifiers, without a window or a real key event.
TEST_P(BrowserKeys, AreToldFromThePagesKeys) {
  EXPECT_EQ(is_browser_key(GetParam().keyval, static_cast<GdkModifierType>(GetParam().state)),
            GetParam().browser);
}

constexpr unsigned CTRL = GDK_CONTROL_MASK;
constexpr unsigned CTRL_SHIFT = GDK_CONTROL_MASK | GDK_SHIFT_MASK;

// GDK reports the capital letter while Shift is held, so Ctrl+Shift+R arrives as R and not r; the
// shifted rows use capitals for that reason. F5 and F12 count without a modifier, while r and f
// count only with Ctrl. Ctrl with s, z or c must reach the page, so Ctrl alone does not make a key
// the browser's.
INSTANTIATE_TEST_SUITE_P(
    Keys, BrowserKeys,
    testing::Values(KeyCase{"reload_f5", GDK_KEY_F5, 0, true},
                    KeyCase{"reload_ctrl_r", GDK_KEY_r, CTRL, true},
                    KeyCase{"reload_ctrl_shift_R", GDK_KEY_R, CTRL_SHIFT, true},
                    KeyCase{"find", GDK_KEY_f, CTRL, true},
                    KeyCase{"print", GDK_KEY_p, CTRL, true},
                    KeyCase{"zoom_in", GDK_KEY_plus, CTRL, true},
                    KeyCase{"zoom_out", GDK_KEY_minus, CTRL, true},
                    KeyCase{"zoom_reset", GDK_KEY_0, CTRL, true},
                    KeyCase{"devtools_f12", GDK_KEY_F12, 0, true},
                    KeyCase{"devtools_ctrl_shift_i", GDK_KEY_I, CTRL_SHIFT, true},
                    KeyCase{"save", GDK_KEY_s, CTRL, false},
                    KeyCase{"undo", GDK_KEY_z, CTRL, false},
                    KeyCase{"copy", GDK_KEY_c, CTRL, false},
                    KeyCase{"plain_r", GDK_KEY_r, 0, false},
                    KeyCase{"plain_f", GDK_KEY_f, 0, false},
                    KeyCase{"escape", GDK_KEY_Escape, 0, false},
                    KeyCase{"space", GDK_KEY_space, 0, false},
                    KeyCase{"arrow", GDK_KEY_Up, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivex::shell
