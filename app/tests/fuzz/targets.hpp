#pragma once
// Fuzz targets over the readers of untrusted files. Each is a plain function; with
// LUMIVEX_LIBFUZZER defined its file also provides LLVMFuzzerTestOneInput, so that one
// target file builds a libFuzzer binary (clang -fsanitize=fuzzer,address).
#include <cstddef>
#include <cstdint>

namespace lumivex::fuzz {

// Reads the bytes as a bundle: member index, every member decoded, the project document.
int bundle_reader(const std::uint8_t* data, std::size_t size);
// Parses the bytes as a project document, then stamps, writes and reads it again.
int json_document(const std::uint8_t* data, std::size_t size);
// Parses the bytes as a lock file and judges it; a parsed record must round-trip.
int lock_record(const std::uint8_t* data, std::size_t size);

}  // namespace lumivex::fuzz
