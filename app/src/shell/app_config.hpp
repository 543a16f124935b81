#pragma once
// The application record compiled into the program: identity, the one window, and the
// embedded assets it serves. Built once at start-up and only read afterwards.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "shell/assets.hpp"

namespace lumivex::shell {

struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Lumivex";
  int inner_width = 1400;
  int inner_height = 900;
};

struct AppConfig {
  std::string_view product_name = "Lumivex";
  std::string_view version = "1.2.1";
  std::string_view identifier = "com.lumivex.app";
  std::string_view description = "Lumivex — 点群編集ソフト";
  WindowConfig window;
  std::span<const Asset> assets;
  std::span<const Asset> icons;
};

// The page's origin: a custom scheme served by the program itself.
inline constexpr std::string_view SCHEME = "lumivex";
inline constexpr std::string_view ORIGIN = "lumivex://app.localhost";

// The record with the embedded tables; fails (none) when a table lacks its page or icon.
std::optional<AppConfig> build_app_config();

// Runs work on a new thread with a stack of stack_bytes and waits for it. False when the
// thread cannot be created.
bool run_on_sized_thread(std::size_t stack_bytes, void (*work)(void*), void* data);

inline constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

}  // namespace lumivex::shell
