#pragma once
// A hook for driving the real window from a test. When LUMIVEX_TEST_SCRIPT names a file,
// its text runs in the page once the document has been parsed, and it may post to the
// message handler "lumivexTest" (a promise answers each post):
//   {type: "snapshot", name}  the view's picture goes to LUMIVEX_TEST_SNAPSHOT as PNG,
//                             or with a name to NAME.png beside it
//   {type: "report", result}  result and the window's own figures go to
//                             LUMIVEX_TEST_REPORT as JSON; then the window closes
//   {type: "close"}           the window is asked to close, as by the user
//   {type: "dismiss-after", ms}  after ms, every open native dialog is cancelled
//   {type: "dismissed"}       what those dialogs were: [{type, title, text}]
//   {type: "key", key, ctrl, shift, phase}  a key (GDK key name) to the focused view, Ctrl
//                             and Shift held as asked: pressed and released, or only
//                             "down" or only "up" (a key held: a "down" again is the
//                             keyboard's repeat)
//   {type: "right-click", x, y}  a right button click on the view
//   {type: "popups"}          the types of the visible windows besides the main one
//   {type: "pointer", steps}  pointer input on the view: [{kind: press|release|motion|
//                             scroll, x, y, button, ctrl, alt, dy}]
//   {type: "answer-dialog", paths | path | cancel}  answers the open file chooser
//                             (false when none is open yet)
// Without the variable nothing is installed.
#include <webkit2/webkit2.h>

#include "shell/shell_ops.hpp"

namespace lumivex::shell {

void install_test_hook(ShellState& state, WebKitUserContentManager* content);
// Under the hook, a page whose web process ends reports that and closes the window, so a
// test never waits on a window without a page. Called once the view exists.
void watch_test_page(ShellState& state);

}  // namespace lumivex::shell
