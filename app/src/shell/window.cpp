/*
 * Builds the main GTK window around one WebKit view and keeps that view on the program's own page.
 * Signal handlers answer what the view or window asks: navigation, new views, menus, keys, script
 * dialogs. Closing and file drops go to the page as events through the ShellState, which is handed
 * to those handlers by address and so must outlive the window. Handlers are connected before the
 * page is loaded, so the first navigation already passes through them.
 */
#include "shell/window.hpp"

#include <string>

#include "shell/browser_keys.hpp"

namespace lumivex::shell {
namespace {

// The slash is part of the prefix, so an address that merely begins with the same characters, such
// as ORIGIN followed by "x", does not match. The bare ORIGIN is compared separately, and a null
// address gives false.
bool own_origin(const char* uri) {
  const std::string prefix = std::string(ORIGIN) + "/";
  return uri && (g_str_has_prefix(uri, prefix.c_str()) || std::string_view(uri) == ORIGIN);
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
// handling, which is how the page's own addresses and "about:" ones go on.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!own_origin(uri) && !g_str_has_prefix(uri, "about:")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A null result tells WebKit that no new view is made for the request.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE keeps WebKit from showing its menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// TRUE ends the handling of the event, so a browser key reaches neither WebKit's own handler nor
// the page; other keys go on to both.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  return is_browser_key(event->keyval, static_cast<GdkModifierType>(event->state));
}

// alert() and confirm() as native message boxes; prompt() and the leave-page question
// keep WebKit's own handling.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The message is passed through "%s" because the function takes a printf format: a "%" in the
  // page's text must not be read as one.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), "Lumivex");
  // Runs a nested main loop until the box is answered, so other events are still handled
  // meanwhile. Closing the box without a button gives a response other than OK, which counts as a
  // refusal for confirm().
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

// The page decides about closing when it listens to "close-requested" (it asks about
// unsaved edits, then destroys the window); otherwise the window closes at once.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE stops GTK from destroying the window, FALSE lets it go on to "destroy", which ends the
  // main loop.
  auto* state = static_cast<ShellState*>(data);
  return emit_to_page(*state, "close-requested", commands::Json::object());
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection,
                           guint, guint, gpointer data) {
  auto* state = static_cast<ShellState*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (!uris) return;
  commands::Json paths = commands::Json::array();
  // URIs that name no local file, such as web links, give null and are left out; a drop with none
  // left sends no event.
  for (gchar** uri = uris; *uri; ++uri)
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.push_back(path);
      g_free(path);
    }
  g_strfreev(uris);
  if (!paths.empty()) emit_to_page(*state, "drop", commands::Json{{"paths", paths}});
}

// The icon is optional: a missing asset, failed decompression or unreadable PNG leaves the window
// as it was.
void set_window_icon(GtkWindow* window, const AppConfig& config) {
  const Asset* icon = find_asset(config.icons, "/32x32.png");
  const std::optional<std::string> png = icon ? decompress(*icon) : std::nullopt;
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  // Closing the loader finishes the decoding, so it comes before the picture is fetched. The
  // picture belongs to the loader; the window takes its own reference before the loader is
  // released.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr))
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
}

}  // namespace

void create_main_window(ShellState& state, WebKitWebContext* context,
                        WebKitUserContentManager* content) {
  const WindowConfig& config = state.config->window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.inner_width, config.inner_height);
  gtk_widget_set_name(window, std::string(config.label).c_str());
  set_window_icon(GTK_WINDOW(window), *state.config);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-webgl", TRUE,
      "enable-write-console-messages-to-stdout", g_getenv("LUMIVEX_TEST_SCRIPT") != nullptr,
      nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            nullptr));
  // The view holds its own reference to the settings.
  g_object_unref(settings);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &state);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  gtk_container_add(GTK_CONTAINER(window), view);
  // The state is filled in before the load starts.
  state.window = GTK_WINDOW(window);
  state.view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(state.view, (std::string(ORIGIN) + "/" + std::string(config.page)).c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
}

}  // namespace lumivex::shell
