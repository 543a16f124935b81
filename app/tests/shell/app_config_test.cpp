// The application record and the sized thread it is built on.
#include <gtest/gtest.h>

#include <pthread.h>

#include "shell/app_config.hpp"

namespace lumivex::shell {
namespace {

TEST(AppConfig, CarriesTheWindowAndTheEmbeddedTables) {
  const auto config = build_app_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->window.title, "Lumivex");
  EXPECT_EQ(config->window.inner_width, 1400);
  EXPECT_EQ(config->window.inner_height, 900);
  EXPECT_NE(find_asset(config->icons, "/32x32.png"), nullptr);
}

// The work is a plain function pointer, so its findings travel through the void pointer. The
// struct lives on this test's stack and is read without a lock, so the call must not return before
// the work has ended.
TEST(SizedThread, RunsTheWorkWithTheRequestedStack) {
  struct Seen {
    std::size_t stack = 0;
    bool other_thread = false;
    pthread_t caller;
  } seen{0, false, pthread_self()};
  const bool ran = run_on_sized_thread(
      CONTEXT_STACK_BYTES,
      [](void* data) {
        auto* s = static_cast<Seen*>(data);
        pthread_attr_t attr;
        // Fills attr with the running thread's real attributes, not the requested ones; attr must
        // be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &s->stack);
        pthread_attr_destroy(&attr);
        s->other_thread = !pthread_equal(pthread_self(), s->caller);
      },
      &seen);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(seen.other_thread);
  EXPECT_GE(seen.stack, CONTEXT_STACK_BYTES);
}

// One byte is below the smallest stack pthreads accept, so the call must return false without
// running the work.
TEST(SizedThread, ReportsAStackItCannotHave) {
  bool ran_work = false;
  EXPECT_FALSE(run_on_sized_thread(1, [](void* data) { *static_cast<bool*>(data) = true; }, &ran_work));
  EXPECT_FALSE(ran_work);
}

}  // namespace
}  // namespace lumivex::shell
