#include "shell/app.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <glib-unix.h>
#include <unistd.h>

#include "bundle/write_serial.hpp"
#include "commands/dispatcher.hpp"
#include "commands/write_marks.hpp"
#include "lock/project_lock.hpp"
#include "platform/exit_signals.hpp"
#include "platform/folders.hpp"
#include "platform/process_folder.hpp"
#include "runner/run_python.hpp"
#include "shell/scheme.hpp"
#include "shell/test_hook.hpp"
#include "shell/window.hpp"

namespace lumivex::shell {

void app_setup() {
  const auto running = platform::running_pids();
  commands::sweep_killed_writes(platform::cache_dir(), running, lock::process_lock_registry());
  platform::cleanup_stale_cache_dirs(platform::cache_dir(), static_cast<std::uint32_t>(getpid()), running,
                                     std::chrono::system_clock::now());
}

void app_exit() {
  // A save under way finishes first, and none starts after: a lock is given back only once
  // nothing of this program writes its bundle.
  std::vector<std::unique_lock<std::recursive_mutex>> writes;
  for (const lock::Registration& held : lock::process_lock_registry().registrations())
    writes.push_back(bundle::serialise_writes(held.bundle));
  lock::release_all_locks(lock::process_lock_registry());
  platform::remove_claimed_folder();
}

namespace {

// SIGTERM (logout, shutdown), SIGHUP and SIGINT end the program by its exit path, without
// asking the page (edits not saved are lost, as when it is killed): the running tool is
// cancelled first. Called by the main context, which also turns while a native box is open.
gboolean end_on_signal(gpointer signal) {
  runner::cancel_jobs_for_exit();
  app_exit();
  std::fflush(nullptr);
  _exit(platform::signal_exit_status(GPOINTER_TO_INT(signal)));
}

}  // namespace

int run_app(int argc, char** argv) {
  platform::set_owner_kind(platform::OwnerKind::window);
  std::optional<AppConfig> config;
  const bool ran = run_on_sized_thread(
      CONTEXT_STACK_BYTES, [](void* out) { *static_cast<std::optional<AppConfig>*>(out) = build_app_config(); },
      &config);
  if (!ran) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  if (!config) {
    std::fputs("the application context failed during creation\n", stderr);
    return 101;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("unable to run the application: no display\n", stderr);
    return 101;
  }

  // Never destroyed: at exit, command bodies may still run on the pool (a tool waiting
  // for its process), and the program does not wait for them.
  auto* dispatcher = new commands::Dispatcher();
  ShellState shell;
  shell.config = &*config;
  WebKitWebContext* context = webkit_web_context_get_default();
  BytesHandoff handoff(context);
  SchemeRoutes routes{&*config, dispatcher, &shell, &handoff};
  register_scheme(context, &routes);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_test_hook(shell, content);
  create_main_window(shell, context, content);
  watch_test_page(shell);
  g_object_unref(content);

  for (int sig : platform::exit_signals()) g_unix_signal_add(sig, end_on_signal, GINT_TO_POINTER(sig));
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { app_setup(); return G_SOURCE_REMOVE; },
                  nullptr, nullptr);
  gtk_main();
  app_exit();
  return 0;
}

}  // namespace lumivex::shell
