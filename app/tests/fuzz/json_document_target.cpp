#include <cstdlib>
#include <string_view>

#include "bundle/project_text.hpp"
#include "bundle/project_update.hpp"
#include "fuzz/targets.hpp"
#include "json/json.hpp"

namespace lumivex::fuzz {

int json_document(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_json(text);
  if (!value) return 0;
  if (json::too_deep(*value)) std::abort();  // the reader let a value too deep through
  // What the program does with a document: stamp it, write it as a bundle would, reply.
  const json::Json stamped = bundle::stamp_min_reader_version(*value, size % 2 == 0);
  (void)json::compact_json(stamped);
  auto pretty = bundle::project_text(stamped, "fuzz.pcproj");
  // A document the program writes, it reads back as the same value.
  if (pretty) {
    auto again = json::parse_json(*pretty);
    if (!again || *again != stamped) std::abort();
  }
  return 0;
}

}  // namespace lumivex::fuzz

#ifdef LUMIVEX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return lumivex::fuzz::json_document(data, size);
}
#endif
