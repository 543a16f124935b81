/*
 * Sorts a key press into browser shortcuts and the rest: some keys count alone, some with Ctrl and
 * some with Ctrl+Shift.
 */
#include "shell/browser_keys.hpp"

namespace lumivex::shell {

bool is_browser_key(guint keyval, GdkModifierType state) {
  const bool ctrl = (state & GDK_CONTROL_MASK) != 0;
  const bool shift = (state & GDK_SHIFT_MASK) != 0;
  // Shift or Caps Lock delivers R rather than r; lowering first lets one case label match both.
  switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_F5:
    case GDK_KEY_F7:
    case GDK_KEY_F12:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
      return true;
    case GDK_KEY_r:  // reload
    case GDK_KEY_f:  // find
    case GDK_KEY_g:  // find next
    case GDK_KEY_p:  // print
    case GDK_KEY_u:  // page source
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return ctrl;
    // Ctrl+C without Shift stays false, so ordinary copying is not taken for a shortcut.
    case GDK_KEY_i:  // inspector
    case GDK_KEY_j:
    case GDK_KEY_c:
      return ctrl && shift;
    default:
      return false;
  }
}

}  // namespace lumivex::shell
