/*
 * Fills the application record from the embedded tables, and can run a piece of work on a thread
 * of a chosen stack size, which is how run_app calls build_app_config.
 */
#include "shell/app_config.hpp"

#include <pthread.h>

namespace lumivex::shell {

std::optional<AppConfig> build_app_config() {
  AppConfig config;
  config.assets = embedded_assets();
  config.icons = window_icons();
  auto has = [](std::span<const Asset> table, std::string_view key) {
    for (const Asset& asset : table)
      if (asset.key == key) return true;
    return false;
  };
  if (!has(config.assets, "/index.html") || !has(config.icons, "/32x32.png"))
    return std::nullopt;
  return config;
}

namespace {

struct ThreadCall {
  void (*work)(void*);
  void* data;
};

void* thread_main(void* arg) {
  const auto* call = static_cast<ThreadCall*>(arg);
  call->work(call->data);
  return nullptr;
}

}  // namespace

bool run_on_sized_thread(std::size_t stack_bytes, void (*work)(void*), void* data) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // call lives in this frame and the new thread reads it through a pointer, so the join below must
  // come before the return.
  ThreadCall call{work, data};
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, thread_main, &call) == 0;
  // The attributes matter only while the thread is created, so they are freed here whether or not
  // that worked.
  pthread_attr_destroy(&attr);
  if (!created) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace lumivex::shell
