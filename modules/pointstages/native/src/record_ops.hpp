// Point records <-> point arrays, field by field, by a list of operations the Python side
// builds from the record and array layouts. Blocks of points run in parallel (one OpenMP
// region per call); each point's values depend on that point alone, so results are the same
// on any thread count. Arithmetic keeps numpy's order (multiply, then add; no fused
// multiply-add), so results are bit-identical with numpy's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pointstages {

enum class OpKind : std::int64_t {
  kCopy = 0,     // `a` bytes, as they are
  kBits = 1,     // uint8: (byte & a) >> b
  kFlag = 2,     // uint8 destination |= ((byte & a) >> b) << c (destination zeroed first by kZero)
  kZero = 3,     // uint8 destination = 0
  kScaled = 4,   // float64 = double(int32) * scale + offset
  kAngle16 = 5,  // float32 = float(int16) * float(scale)
  kAngle8 = 6,   // float32 = float(int8)
  kPack = 7,     // writing: record byte |= value << b, value (uint8) at most a
  kPackFlag = 8, // writing: record byte |= ((value >> c) & 1) << b
  kQuantize = 9, // writing: int32 = rint((double - offset) / scale); fails when that is not an int32
  kRoundClip = 10, // writing: int of c bytes (1 or 2) = rint(double(float) / scale) held to [-a, a]; NaN is 0
};

struct FieldOp {
  OpKind kind;
  std::int64_t src;  // byte offset in the source item (record or array element)
  std::int64_t dst;  // byte offset in the destination item
  std::int64_t a, b, c;
  double scale, offset;
};

struct Layout {
  const std::uint8_t* src;
  std::size_t src_len;  // bytes per source item
  std::uint8_t* dst;
  std::size_t dst_len;  // bytes per destination item
  std::size_t n;        // items
};

// Applies `ops` to every item. Returns the index of the first kPack operation that met a value
// above its limit or kQuantize operation that met one no int32 holds (the destination is then
// incomplete), or -1.
std::int64_t apply_ops(const Layout& layout, const std::vector<FieldOp>& ops, int threads);

// Reads `n` records of `rec_len` bytes from `fd` at `offset` (pread, a block at a time) and
// applies `ops` into `dst`. Returns "" or what went wrong (a short read or an I/O error).
std::string read_apply_ops(int fd, std::uint64_t offset, std::size_t rec_len, std::uint8_t* dst,
                           std::size_t dst_len, std::size_t n, const std::vector<FieldOp>& ops,
                           int threads);

}  // namespace pointstages
