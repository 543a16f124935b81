#pragma once
// Decoders for the compressed members a bundle rewritten by other tools may hold:
// deflate (zlib), bzip2 (libbz2), LZMA (liblzma) and Zstandard (libzstd).
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/result.hpp"

namespace lumivex::bundle {

using platform::Result;

// Receives decoded bytes in order.
using Sink = std::function<Result<void>(const char* data, std::size_t n)>;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes the next compressed bytes into sink; true once the stream's end was met
  // (bytes after it are ignored).
  virtual Result<bool> feed(const char* data, std::size_t n, const Sink& sink) = 0;
};

// A decoder for a ZIP compression method; expected_size (the member's recorded size)
// bounds the memory a decoder may take for its window.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, std::uint64_t expected_size);

// How far a compressed member can expand: ratio times its compressed size, or floor bytes
// when that is more. A member recording a larger size is damaged.
struct ExpansionBound {
  std::uint64_t ratio;
  std::uint64_t floor;
  std::uint64_t most(std::uint64_t compressed_size) const;
};
ExpansionBound expansion_bound(std::uint16_t method);

}  // namespace lumivex::bundle
