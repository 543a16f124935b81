#include "shell/app.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "commands/write_marks.hpp"
#include "lock/project_lock.hpp"
#include "platform/folders.hpp"
#include "platform/process_folder.hpp"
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
  lock::release_all_locks(lock::process_lock_registry());
  platform::remove_claimed_folder();
}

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

  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { app_setup(); return G_SOURCE_REMOVE; },
                  nullptr, nullptr);
  gtk_main();
  app_exit();
  return 0;
}

}  // namespace lumivex::shell
