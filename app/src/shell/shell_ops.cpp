/*
 * Runs the window operations that the page may call and sends events to it. run_shell_op finds the
 * name in the OPS table, and the entry's handler reads or changes the window and answers in JSON.
 * Most handlers answer before returning; the dialog ones keep a copy of the callback and answer
 * when the dialog closes. event.listen and event.unlisten edit the listened set in ShellState, and
 * emit_to_page consults that set before sending.
 */
#include "shell/shell_ops.hpp"

#include <utility>

#include "shell/dialogs.hpp"

namespace lumivex::shell {
namespace {

using commands::Answer;
using commands::Json;

Answer json_answer(const Json& value) { return Answer{Answer::Kind::json, commands::compact_json(value), {}}; }
Answer error_answer(std::string text) { return Answer{Answer::Kind::error, std::move(text), {}}; }

Json size_json(int width, int height) { return Json{{"height", height}, {"width", width}}; }

// A window that is not realised has no GdkWindow yet; it then reads as not having the flag.
bool window_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & flag) != 0;
}

using Handler = void (*)(ShellState&, const Json&, ShellAnswer&);

// The handlers are lambdas without captures, so they convert to plain function pointers and the
// table can be constexpr; what they need arrives through ShellState.
struct ShellOp {
  std::string_view name;
  Handler run;
};

// Every operation the page may call. Resizing, moving, minimising, closing by request,
// full screen and new windows or web views are deliberately absent.
constexpr ShellOp OPS[] = {
    {"app.name", [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(s.config->product_name)); }},
    {"app.version", [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(s.config->version)); }},
    {"app.identifier", [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(s.config->identifier)); }},
    {"window.title",
     [](ShellState& s, const Json&, ShellAnswer& a) {
       // GTK returns null for a window without a title; the page gets an empty string.
       const char* title = gtk_window_get_title(s.window);
       a(json_answer(title ? title : ""));
     }},
    {"window.set_title",
     [](ShellState& s, const Json& args, ShellAnswer& a) {
       if (!args.contains("title") || !args["title"].is_string()) return a(error_answer("title must be a string"));
       gtk_window_set_title(s.window, args["title"].get<std::string>().c_str());
       a(json_answer(nullptr));
     }},
    {"window.destroy",
     [](ShellState& s, const Json&, ShellAnswer& a) {
       // Destroying the window destroys the widgets inside it, so the answer goes first.
       a(json_answer(nullptr));
       gtk_widget_destroy(GTK_WIDGET(s.window));
     }},
    {"window.inner_size",
     [](ShellState& s, const Json&, ShellAnswer& a) {
       // GTK measures in logical pixels; the scale factor turns them into device pixels, so a view
       // of 800 by 600 at scale 2 answers 1600 by 1200.
       const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(s.view));
       a(json_answer(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(s.view)) * scale,
                               gtk_widget_get_allocated_height(GTK_WIDGET(s.view)) * scale)));
     }},
    {"window.outer_size",
     [](ShellState& s, const Json&, ShellAnswer& a) {
       int width = 0, height = 0;
       gtk_window_get_size(s.window, &width, &height);
       const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(s.window));
       a(json_answer(size_json(width * scale, height * scale)));
     }},
    {"window.outer_position",
     [](ShellState& s, const Json&, ShellAnswer& a) {
       int x = 0, y = 0;
       gtk_window_get_position(s.window, &x, &y);
       a(json_answer(Json{{"x", x}, {"y", y}}));
     }},
    {"window.scale_factor",
     [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(gtk_widget_get_scale_factor(GTK_WIDGET(s.window)))); }},
    {"window.is_maximized",
     [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(static_cast<bool>(gtk_window_is_maximized(s.window)))); }},
    {"window.is_minimized",
     [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(window_state(s.window, GDK_WINDOW_STATE_ICONIFIED))); }},
    {"window.is_fullscreen",
     [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(window_state(s.window, GDK_WINDOW_STATE_FULLSCREEN))); }},
    {"window.is_focused",
     [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(static_cast<bool>(gtk_window_is_active(s.window)))); }},
    {"window.is_decorated",
     [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(static_cast<bool>(gtk_window_get_decorated(s.window)))); }},
    {"window.is_resizable",
     [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(static_cast<bool>(gtk_window_get_resizable(s.window)))); }},
    {"window.is_visible",
     [](ShellState& s, const Json&, ShellAnswer& a) { a(json_answer(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(s.window))))); }},
    {"window.toggle_maximize",
     [](ShellState& s, const Json&, ShellAnswer& a) {
       // Maximising is a request to the window manager, so the answer may come before the state
       // has changed.
       if (gtk_window_is_maximized(s.window)) gtk_window_unmaximize(s.window);
       else gtk_window_maximize(s.window);
       a(json_answer(nullptr));
     }},
    {"event.listen",
     [](ShellState& s, const Json& args, ShellAnswer& a) {
       if (!args.contains("event") || !args["event"].is_string()) return a(error_answer("event must be a string"));
       // A set holds a name once: after two listens for it a single unlisten ends it.
       s.listened.insert(args["event"].get<std::string>());
       a(json_answer(nullptr));
     }},
    {"event.unlisten",
     [](ShellState& s, const Json& args, ShellAnswer& a) {
       if (args.contains("event") && args["event"].is_string()) s.listened.erase(args["event"].get<std::string>());
       a(json_answer(nullptr));
     }},
    {"dialog.open",
     [](ShellState& s, const Json& args, ShellAnswer& a) {
       // Capturing by value copies the callback, as the reference points to run_shell_op's
       // parameter, which is gone before the dialog closes.
       show_open_dialog(s.window, args, [a](Json v) { a(json_answer(v)); });
     }},
    {"dialog.save",
     [](ShellState& s, const Json& args, ShellAnswer& a) {
       show_save_dialog(s.window, args, [a](Json v) { a(json_answer(v)); });
     }},
    {"dialog.message",
     [](ShellState& s, const Json& args, ShellAnswer& a) {
       show_message_dialog(s.window, args, [a](Json v) { a(json_answer(v)); });
     }},
};

const ShellOp* find_op(std::string_view name) {
  for (const ShellOp& op : OPS)
    if (op.name == name) return &op;
  return nullptr;
}

}  // namespace

bool shell_op_granted(std::string_view op) { return find_op(op) != nullptr; }

std::string shell_op_refused(std::string_view op) {
  return "shell operation " + std::string(op) + " not allowed";
}

void run_shell_op(ShellState& state, std::string_view op, const commands::Json& args,
                  ShellAnswer answer) {
  const ShellOp* entry = find_op(op);
  if (!entry) return answer(error_answer(shell_op_refused(op)));
  // Handlers may look up keys without checking for an object: anything else, such as null or an
  // array, becomes an empty object here.
  entry->run(state, args.is_object() ? args : Json::object(), answer);
}

bool emit_to_page(ShellState& state, std::string_view name, const commands::Json& detail) {
  // Listening is a filter on this side: false means nothing was sent.
  if (!state.listened.contains(name)) return false;
  // Name and detail go through JSON so that quotes and line breaks in them stay inside the
  // script's literals. For close-requested with a null detail the script dispatches new
  // CustomEvent("lumivex:close-requested", {detail: null}).
  const std::string script = "window.dispatchEvent(new CustomEvent(" +
                             commands::compact_json("lumivex:" + std::string(name)) +
                             ", {detail: " + commands::compact_json(detail) + "}));";
  // A length of -1 means the script ends at its null byte. No callback is given, so true tells
  // that the script was handed over and not that the page handled it.
  webkit_web_view_evaluate_javascript(state.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return true;
}

}  // namespace lumivex::shell
