/*
 * Shows GTK's file choosers and message box from JSON arguments and answers through a callback
 * once the user responds. Both file dialogs go through run_chooser with their own action, and
 * on_chooser_response turns the choice into JSON. Showing returns at once, so the callback waits
 * in a heap record passed as signal data; the response handler moves it out, frees the record,
 * lets go of the dialog and then calls it.
 */
#include "shell/dialogs.hpp"

#include <string>
#include <utility>

namespace lumivex::shell {
namespace {

using commands::Json;

// A missing key and a value of another type both give the fallback, so get is not called on a
// wrong type, which would throw.
std::string text_arg(const Json& args, const char* key, const char* fallback = "") {
  return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : fallback;
}

bool flag_arg(const Json& args, const char* key) {
  return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// filters: [{name, extensions: ["las", "laz"]}] → one GtkFileFilter each.
void add_filters(GtkFileChooser* chooser, const Json& args) {
  if (!args.contains("filters") || !args["filters"].is_array()) return;
  for (const Json& entry : args["filters"]) {
    if (!entry.is_object()) continue;
    // A new filter is a floating reference, which the chooser takes over when it is added, so
    // nothing is unreferenced here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(entry, "name").c_str());
    if (entry.contains("extensions") && entry["extensions"].is_array())
      for (const Json& ext : entry["extensions"])
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  GFile* file = g_file_new_for_path(path.c_str());
  // When saving, a path that is not an existing folder is split: /data/out.las opens /data and
  // proposes out.las. An existing folder is opened with no name proposed.
  if (saving && g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) {
    if (GFile* parent = g_file_get_parent(file)) {
      gtk_file_chooser_set_current_folder_file(chooser, parent, nullptr);
      g_object_unref(parent);
    }
    char* base = g_file_get_basename(file);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  } else {
    gtk_file_chooser_set_current_folder_file(chooser, file, nullptr);
  }
  g_object_unref(file);
}

struct PendingChooser {
  DialogAnswer answer;
  bool multiple;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingChooser*>(data);
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // With multiple set the page gets an array even for one file, otherwise the first path as a
    // string. A response other than accept leaves null.
    if (pending->multiple) {
      result = Json::array();
      for (GSList* f = files; f; f = f->next) result.push_back(static_cast<const char*>(f->data));
    } else if (files) {
      result = static_cast<const char*>(files->data);
    }
    g_slist_free_full(files, g_free);
  }
  // The callback is moved out before its record is deleted, and it runs last, when the dialog's
  // reference is already dropped.
  DialogAnswer answer = std::move(pending->answer);
  delete pending;
  g_object_unref(dialog);
  answer(std::move(result));
}

void run_chooser(GtkWindow* parent, GtkFileChooserAction action, const Json& args,
                 DialogAnswer answer) {
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      text_arg(args, "title").c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK does not allow multiple selection in a save chooser, so the argument counts only when
  // opening.
  const bool multiple = !saving && flag_arg(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, args);
  set_default_path(chooser, text_arg(args, "defaultPath"), saving);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new PendingChooser{std::move(answer), multiple};
  // GTK does not own a native dialog, so the reference from gtk_file_chooser_native_new stays held
  // until on_chooser_response drops it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const Json& args, DialogAnswer answer) {
  run_chooser(parent,
              flag_arg(args, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN,
              args, std::move(answer));
}

void show_save_dialog(GtkWindow* parent, const Json& args, DialogAnswer answer) {
  run_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, args, std::move(answer));
}

void show_message_dialog(GtkWindow* parent, const Json& args, DialogAnswer answer) {
  // An unknown kind falls through to the info type.
  const std::string kind = text_arg(args, "kind", "info");
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The text goes in as an argument of %s, so a percent sign in it is printed and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK,
                                             "%s", text_arg(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_arg(args, "title", "Lumivex").c_str());
  // Any response, the OK button or closing the window, ends here and answers true.
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     auto* pending = static_cast<DialogAnswer*>(data);
                     DialogAnswer answer = std::move(*pending);
                     delete pending;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     answer(true);
                   }),
                   new DialogAnswer(std::move(answer)));
  gtk_widget_show(dialog);
}

}  // namespace lumivex::shell
