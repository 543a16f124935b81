/*
 * Feeds arbitrary bytes to the lock-record parser, checks that a parsed record survives rendering,
 * then has the same bytes judged as a lock file.
 */
#include <cstdlib>
#include <string_view>

#include "fuzz/targets.hpp"
#include "lock/holder.hpp"
#include "lock/verdict.hpp"

namespace lumivex::fuzz {

int lock_record(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto holder = lock::parse_holder(content);
  // Input that does not parse skips this check; a mismatch aborts, so the fuzzer sees a crash.
  if (holder && lock::parse_holder(lock::render_holder(*holder)) != holder) std::abort();
  // A fixed clock keeps the judgement independent of when an input is replayed.
  const lock::LockContext ctx{"PC-01", "me", 100, platform::fixed_clock(1700000000)};
  (void)lock::judge_lock_file({lock::LockFileState::present, std::string(content), 1700000000},
                              ctx, platform::RunningSet{200});
  return 0;
}

}  // namespace lumivex::fuzz

#ifdef LUMIVEX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return lumivex::fuzz::lock_record(data, size);
}
#endif
