/*
 * Lets a script injected into the page drive the running window and record the outcome, when
 * LUMIVEX_TEST_SCRIPT names one. install_test_hook injects the script and connects on_message,
 * which reads the type of a posted message, acts on it and replies with a boolean or JSON. Input
 * steps are built as GDK events and put through GTK's own dispatch. Dialog dismissal runs from
 * timers and adds to the TestHook record, which a later message fetches and clears. write_report
 * stores the result, and watch_test_page writes a failure report if the web process ends first.
 */
#include "shell/test_hook.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lumivex::shell {
namespace {

using commands::Json;

// The hook's own record: the window, and the native dialogs it has dismissed.
struct TestHook {
  ShellState* state;
  Json dismissed = Json::array();
};

// What a snapshot needs when it finishes, after on_message has returned. It holds one reference to
// the reply and one to the context; on_snapshot drops both.
struct SnapshotCall {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string name;
};

void reply_value(WebKitScriptMessageReply* reply, JSCContext* context, bool ok) {
  JSCValue* value = jsc_value_new_boolean(context, ok);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void reply_json(WebKitScriptMessageReply* reply, JSCContext* context, const Json& json) {
  JSCValue* value = jsc_value_new_from_json(context, commands::compact_json(json).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Cancels every open native dialog, as a user would, and notes what it showed.
gboolean dismiss_dialogs(gpointer data) {
  auto* hook = static_cast<TestHook*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    Json seen = {{"type", G_OBJECT_TYPE_NAME(w->data)}, {"title", gtk_window_get_title(GTK_WINDOW(w->data)) ?: ""}};
    // The text property belongs to message dialogs; g_object_get returns a copy, which is freed
    // here.
    if (GTK_IS_MESSAGE_DIALOG(w->data)) {
      gchar* text = nullptr;
      g_object_get(w->data, "text", &text, nullptr);
      seen["text"] = text ? text : "";
      g_free(text);
    }
    hook->dismissed.push_back(seen);
    // The response runs the dialog's own handler, so a file chooser answers the page with null and
    // a message box with true.
    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
  }
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

// Waits for the next native dialog (a confirm() blocks the page that would ask for it)
// and cancels it, or gives up at `until`.
struct DismissNext {
  TestHook* hook;
  gint64 until;
};

gboolean dismiss_next(gpointer data) {
  auto* wait = static_cast<DismissNext*>(data);
  // A grown record is the sign that a dialog was dismissed. The timer goes on while nothing was
  // found and the deadline has not passed; one try is made even when it has.
  const size_t before = wait->hook->dismissed.size();
  dismiss_dialogs(wait->hook);
  if (wait->hook->dismissed.size() == before && g_get_monotonic_time() < wait->until) return G_SOURCE_CONTINUE;
  delete wait;
  return G_SOURCE_REMOVE;
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<SnapshotCall*>(data);
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  const char* path = g_getenv("LUMIVEX_TEST_SNAPSHOT");
  // A named snapshot goes beside the default one.
  std::string target = path ? path : "";
  // With LUMIVEX_TEST_SNAPSHOT set to /tmp/run/page.png and the name step-2, the picture goes to
  // /tmp/run/step-2.png; an empty name keeps page.png.
  if (path && !call->name.empty()) {
    gchar* folder = g_path_get_dirname(path);
    target = std::string(folder) + "/" + call->name + ".png";
    g_free(folder);
  }
  // A failed snapshot gives a null surface; that, an unset variable and a failed write all reply
  // false.
  const bool ok = surface && path && cairo_surface_write_to_png(surface, target.c_str()) == CAIRO_STATUS_SUCCESS;
  if (surface) cairo_surface_destroy(surface);
  reply_value(call->reply, call->context, ok);
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
}

// Writes the result with the window's title, size and process id as one JSON object, replacing
// what the file held. The size is in GTK's logical pixels, without the scale factor that
// window.inner_size applies. Without LUMIVEX_TEST_REPORT nothing is written.
void write_report(ShellState& state, const Json& result) {
  const char* path = g_getenv("LUMIVEX_TEST_REPORT");
  if (!path) return;
  GtkWidget* view = GTK_WIDGET(state.view);
  Json report = {{"result", result},
                 {"window",
                  {{"title", gtk_window_get_title(state.window)},
                   {"innerWidth", gtk_widget_get_allocated_width(view)},
                   {"innerHeight", gtk_widget_get_allocated_height(view)},
                   {"pid", static_cast<long>(getpid())}}}};
  std::ofstream(path) << commands::compact_json(report);
}

// Input as the display server would deliver it to the focused window, through GTK's
// own event dispatch (and so through the window's key and menu handling).
void focus_window(ShellState& state) {
  GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free drops a reference to the event's window, so the event must be given one of its
  // own; the same holds for the events below.
  focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(state.window))));
  focus->focus_change.send_event = TRUE;
  focus->focus_change.in = TRUE;
  gdk_event_set_device(focus, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(focus);
  gdk_event_free(focus);
  // The window counts as focused after the event, but a key goes to the widget that holds the
  // focus, so the view must take it.
  gtk_widget_grab_focus(GTK_WIDGET(state.view));
}

// The press and the release, or one of them alone ("down", "up") for a key held.
bool send_key(ShellState& state, guint keyval, GdkModifierType modifiers, const std::string& phase) {
  // An empty phase sends press and release, down the press alone, up the release alone; anything
  // else is refused before an event is sent.
  if (!phase.empty() && phase != "down" && phase != "up") return false;
  std::vector<GdkEventType> kinds;
  if (phase != "up") kinds.push_back(GDK_KEY_PRESS);
  if (phase != "down") kinds.push_back(GDK_KEY_RELEASE);
  focus_window(state);
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // The keymap gives the physical keys that produce this symbol; the first serves for the hardware
  // code and group. A symbol the layout lacks cannot be sent.
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) || count == 0)
    return false;
  for (GdkEventType kind : kinds) {
    GdkEvent* event = gdk_event_new(kind);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(state.view))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = modifiers;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
  return true;
}

void send_right_click(ShellState& state, double x, double y) {
  focus_window(state);
  GdkDisplay* display = gdk_display_get_default();
  for (GdkEventType kind : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(kind);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(state.view))));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 3;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Pointer input on the view at (x, y): "press", "release", "motion" with `button` held,
// or "scroll" with `dy` (negative: up, away from the user). Two clicks in a row are a
// double click: the view counts them itself.
bool send_pointer(ShellState& state, const Json& step) {
  const std::string kind = step.value("kind", "");
  const double x = step.value("x", 0.0);
  const double y = step.value("y", 0.0);
  const guint button = step.value("button", 1u);
  // Keys held with the step: Ctrl and Alt.
  const auto keys = static_cast<GdkModifierType>((step.value("ctrl", false) ? GDK_CONTROL_MASK : 0) |
                                                 (step.value("alt", false) ? GDK_MOD1_MASK : 0));
  // A button other than 1 and 2 counts as the third in the mask.
  const auto held = static_cast<GdkModifierType>(
      keys | (button == 1 ? GDK_BUTTON1_MASK : button == 2 ? GDK_BUTTON2_MASK : GDK_BUTTON3_MASK));
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(state.view));
  // The fields every pointer event shares; its time stays GDK_CURRENT_TIME (zero).
  auto deliver = [&](GdkEventType type, auto fill) {
    GdkEvent* event = gdk_event_new(type);
    event->any.window = GDK_WINDOW(g_object_ref(window));
    event->any.send_event = TRUE;
    fill(event);
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  auto button_event = [&](GdkEventType type, GdkModifierType mods) {
    deliver(type, [&](GdkEvent* e) {
      e->button.x = x;
      e->button.y = y;
      e->button.button = button;
      e->button.state = mods;
    });
  };
  if (kind == "press") {
    // GDK reports the state as it was just before the event: the button is not yet in the mask on
    // a press and still in it on a release.
    button_event(GDK_BUTTON_PRESS, keys);
  } else if (kind == "release") {
    button_event(GDK_BUTTON_RELEASE, held);
  } else if (kind == "motion") {
    deliver(GDK_MOTION_NOTIFY, [&](GdkEvent* e) {
      e->motion.x = x;
      e->motion.y = y;
      // held defaults to true, so a plain motion is a drag; false gives a hover.
      e->motion.state = step.value("held", true) ? held : keys;
    });
  } else if (kind == "scroll") {
    deliver(GDK_SCROLL, [&](GdkEvent* e) {
      e->scroll.x = x;
      e->scroll.y = y;
      // The sign of dy picks the direction and its size is not used: -3 is one step up, 0 and 5
      // are one step down.
      e->scroll.direction = step.value("dy", 1.0) < 0 ? GDK_SCROLL_UP : GDK_SCROLL_DOWN;
    });
  } else {
    return false;
  }
  return true;
}

// Answers the open file chooser as a user would: picks `paths` (open) or types `path`
// (save) and accepts once the chooser shows that choice (it loads folders in the
// background). False while no chooser is open or the choice is not shown yet: the page
// asks again.
bool answer_chooser(const Json& message) {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* chooser = nullptr;
  for (GList* w = windows; w && !chooser; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      chooser = GTK_FILE_CHOOSER(w->data);
  g_list_free(windows);
  if (!chooser) return false;
  // Cancelling needs no choice, so it works while the chooser is still loading.
  if (message.value("cancel", false)) {
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    return true;
  }
  std::vector<std::string> want;
  if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    const std::string path = message.value("path", "");
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* name = g_path_get_basename(path.c_str());
    // Repeating the call sets the same folder and name again, so the page may ask until the
    // chooser has caught up.
    gtk_file_chooser_set_current_folder(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(folder);
    g_free(name);
    want.push_back(path);
  } else {
    for (const Json& path : message.value("paths", Json::array())) {
      if (!path.is_string()) continue;
      gtk_file_chooser_select_filename(chooser, path.get<std::string>().c_str());
      want.push_back(path.get<std::string>());
    }
  }
  // What the chooser reports is compared with what was asked, both sorted, because its order may
  // differ. Asked for b.las and a.las while a.las alone is shown, the result is false and the
  // chooser stays open.
  std::vector<std::string> shown;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) shown.emplace_back(static_cast<const char*>(f->data));
  g_slist_free_full(files, g_free);
  std::sort(want.begin(), want.end());
  std::sort(shown.begin(), shown.end());
  if (shown != want) return false;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return true;
}

// Handles one message from the script. The first matching type acts and returns; TRUE tells WebKit
// that the message was handled, and a snapshot replies later through its own reference.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* hook = static_cast<TestHook*>(data);
  ShellState* state = hook->state;
  char* text = jsc_value_to_json(value, 0);
  // With exceptions off, a text that does not parse gives a discarded value, which is not an
  // object. Its type is then empty, so it runs past every branch to the false at the end, and
  // message.value is called on objects alone.
  const Json message = Json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  const std::string type = message.is_object() && message.contains("type") && message["type"].is_string()
                               ? message["type"].get<std::string>()
                               : "";
  JSCContext* context = jsc_value_get_context(value);
  if (type == "snapshot") {
    // A name of letters, digits, "-" and "_" only: it becomes a file name.
    std::string name = message.value("name", "");
    // Capitals, dots and slashes clear the name as well, so Step or ../x falls back to the default
    // path.
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos) name.clear();
    auto* call = new SnapshotCall{webkit_script_message_reply_ref(reply),
                                  static_cast<JSCContext*>(g_object_ref(context)), name};
    webkit_web_view_get_snapshot(state->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, call);
    return TRUE;
  }
  if (type == "report") {
    write_report(*state, message.value("result", Json()));
    // The reply goes out before the window, and the view in it, is destroyed.
    reply_value(reply, context, true);
    gtk_widget_destroy(GTK_WIDGET(state->window));
    return TRUE;
  }
  if (type == "dismiss-after") {
    // Runs once after the wait in milliseconds. The reply comes at once and does not tell whether
    // a dialog was found; the dismissed message does.
    g_timeout_add(message.value("ms", 300), dismiss_dialogs, hook);
    reply_value(reply, context, true);
    return TRUE;
  }
  if (type == "dismiss-next") {
    // The monotonic clock counts microseconds: the default 30000 ms adds 30000000. The cast comes
    // before the product, which would overflow an int from 2147484 ms up.
    const gint64 until = g_get_monotonic_time() + 1000 * static_cast<gint64>(message.value("within", 30000));
    g_timeout_add(100, dismiss_next, new DismissNext{hook, until});
    reply_value(reply, context, true);
    return TRUE;
  }
  if (type == "dismissed") {
    // The record is cleared once read, so a later request lists just the dialogs dismissed since.
    reply_json(reply, context, hook->dismissed);
    hook->dismissed = Json::array();
    return TRUE;
  }
  if (type == "key") {
    // GDK wants key names such as Return or F5; an unknown one gives VoidSymbol and replies false
    // with nothing sent.
    const guint keyval = gdk_keyval_from_name(message.value("key", "").c_str());
    const auto modifiers = static_cast<GdkModifierType>((message.value("ctrl", false) ? GDK_CONTROL_MASK : 0) |
                                                        (message.value("shift", false) ? GDK_SHIFT_MASK : 0));
    reply_value(reply, context,
                keyval != GDK_KEY_VoidSymbol && send_key(*state, keyval, modifiers, message.value("phase", "")));
    return TRUE;
  }
  if (type == "right-click") {
    send_right_click(*state, message.value("x", 700.0), message.value("y", 450.0));
    reply_value(reply, context, true);
    return TRUE;
  }
  if (type == "pointer") {
    bool ok = true;
    focus_window(*state);
    // send_pointer stands before && ok so that it runs even after a failed step: with press, an
    // unknown kind and release, the release is still sent and the reply is false.
    for (const Json& step : message.value("steps", Json::array())) ok = send_pointer(*state, step) && ok;
    reply_value(reply, context, ok);
    return TRUE;
  }
  if (type == "answer-dialog") {
    reply_value(reply, context, answer_chooser(message));
    return TRUE;
  }
  if (type == "popups") {
    // Visible windows other than the main one: menus, dialogs.
    Json popups = Json::array();
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (w->data != state->window && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        popups.push_back(G_OBJECT_TYPE_NAME(w->data));
    g_list_free(windows);
    reply_json(reply, context, popups);
    return TRUE;
  }
  if (type == "resize") {
    // As the user dragging the window's edge: the page sees its new inner size.
    gtk_window_resize(state->window, message.value("width", 1400), message.value("height", 900));
    reply_value(reply, context, true);
    return TRUE;
  }
  if (type == "close") {
    // As the user closing the window: the page hears "close-requested" when it listens.
    reply_value(reply, context, true);
    // gtk_window_close asks through a delete event, which a handler may refuse; the destroy used
    // for report does not ask.
    gtk_window_close(state->window);
    return TRUE;
  }
  // An unknown type is answered too, as the script's promise would otherwise stay pending.
  reply_value(reply, context, false);
  return TRUE;
}

}  // namespace

// Does nothing unless LUMIVEX_TEST_SCRIPT is set, so an ordinary start gets neither the script nor
// the message handler.
void install_test_hook(ShellState& state, WebKitUserContentManager* content) {
  const char* script_path = g_getenv("LUMIVEX_TEST_SCRIPT");
  if (!script_path) return;
  std::ifstream in(script_path, std::ios::binary);
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Runs in the top frame once the document is parsed, so the script finds the page's elements in
  // place.
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The page posts through window.webkit.messageHandlers.lumivexTest and gets the reply as a
  // promise; the null world is the page's own.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumivexTest", nullptr);
  // Lives as long as the program: the page may post to it until the end.
  auto* hook = new TestHook{&state};
  g_signal_connect(content, "script-message-with-reply-received::lumivexTest", G_CALLBACK(on_message), hook);
}

// A script whose web process has ended cannot report, so the program does it here. The handler
// keeps a pointer to state, which must outlive the view.
void watch_test_page(ShellState& state) {
  if (!g_getenv("LUMIVEX_TEST_SCRIPT")) return;
  auto ended = +[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    // A run that reported already keeps its report.
    if (const char* report = g_getenv("LUMIVEX_TEST_REPORT"); report && g_file_test(report, G_FILE_TEST_EXISTS))
      return;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    // After a crash the result holds page.failed with the text "the page's web process crashed".
    write_report(*state, Json{{"page", {{"failed", std::string("the page's web process ") + why}}}});
    gtk_widget_destroy(GTK_WIDGET(state->window));
  };
  g_signal_connect(state.view, "web-process-terminated", G_CALLBACK(ended), &state);
}

}  // namespace lumivex::shell
