/*
 * Moves points between packed records and arrays by running a list of FieldOp over them, each op
 * walking one field at its own source and destination offset. Both entry points split the items
 * into tasks for an OpenMP team and cut each task into blocks, on which apply_block runs the whole
 * list through apply_one. One works from memory to memory and reports the lowest failing op; the
 * other first fills a per-thread buffer from a file descriptor. List order matters: some ops OR
 * bits into a byte, so whatever clears that byte has to come before them.
 */
#include "record_ops.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace pointstages {
namespace {

// Points per block: a block of records and of array elements stays in the L1 cache while
// every field operation passes over it (4096 ran at half the rate).
constexpr std::size_t kBlock = 512;
// Points per parallel task (and per read): many blocks, so scheduling costs nothing.
constexpr std::size_t kTask = 32 * kBlock;

// Goes through memcpy because a field in a packed record can start at any byte offset, where
// dereferencing a T pointer would be undefined.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The counterpart of load, with the same freedom of alignment for the destination.
template <class T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A fixed-size copy per item: the compiler turns it into one load and one store.
template <std::size_t kSize>
void copy_items(const std::uint8_t* s, std::size_t src_len, std::uint8_t* d, std::size_t dst_len, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(d + i * dst_len, s + i * src_len, kSize);
}

// One operation over items [0, count) of a block; false when a kPack limit was exceeded.
bool apply_one(const FieldOp& op, const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst,
               std::size_t dst_len, std::size_t count) {
  const std::uint8_t* s = src + op.src;
  std::uint8_t* d = dst + op.dst;
  switch (op.kind) {
    case OpKind::kCopy:
      // The common field widths get a copy whose size is known at compile time; other widths take
      // the slower loop with a run-time size.
      switch (op.a) {
        case 1: copy_items<1>(s, src_len, d, dst_len, count); break;
        case 2: copy_items<2>(s, src_len, d, dst_len, count); break;
        case 4: copy_items<4>(s, src_len, d, dst_len, count); break;
        case 8: copy_items<8>(s, src_len, d, dst_len, count); break;
        default:
          for (std::size_t i = 0; i < count; ++i) std::memcpy(d + i * dst_len, s + i * src_len, op.a);
      }
      return true;
    case OpKind::kBits:
      for (std::size_t i = 0; i < count; ++i) d[i * dst_len] = static_cast<std::uint8_t>((s[i * src_len] & op.a) >> op.b);
      return true;
    case OpKind::kFlag:
      for (std::size_t i = 0; i < count; ++i) {
        // ORs into the byte so that several flags can share it. With a = 0x40, b = 6 and c = 2, a
        // source byte of 0x40 gives 1 after the shift right and sets bit value 4.
        d[i * dst_len] |= static_cast<std::uint8_t>(((s[i * src_len] & op.a) >> op.b) << op.c);
      }
      return true;
    case OpKind::kZero:
      for (std::size_t i = 0; i < count; ++i) d[i * dst_len] = 0;
      return true;
    case OpKind::kScaled:
      for (std::size_t i = 0; i < count; ++i) {
        // A stored 12345 with scale 0.01 and offset 1000 becomes 123.45 and then 1123.45.
        double v = static_cast<double>(load<std::int32_t>(s + i * src_len)) * op.scale;
        v = v + op.offset;
        store<double>(d + i * dst_len, v);
      }
      return true;
    case OpKind::kAngle16: {
      // The scale is narrowed once, before the loop, so the product is taken in float and not in
      // double.
      const float step = static_cast<float>(op.scale);
      for (std::size_t i = 0; i < count; ++i) {
        store<float>(d + i * dst_len, static_cast<float>(load<std::int16_t>(s + i * src_len)) * step);
      }
      return true;
    }
    case OpKind::kAngle8:
      for (std::size_t i = 0; i < count; ++i) {
        // The cast to int8 comes first so that bytes from 128 up turn negative: 0xFF gives -1.0,
        // not 255.0.
        store<float>(d + i * dst_len, static_cast<float>(static_cast<std::int8_t>(s[i * src_len])));
      }
      return true;
    case OpKind::kPack: {
      // Tracks the largest value and tests it once after the loop, which keeps the loop free of
      // branches. A value over the limit is still shifted in and may spill over its bits, so a
      // false result means the output can't be used. With a = 15 and b = 4, a 3 adds 0x30, while a
      // 16 adds nothing and makes the op fail.
      std::uint8_t top = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t v = s[i * src_len];
        top = std::max(top, v);
        d[i * dst_len] |= static_cast<std::uint8_t>(v << op.b);
      }
      return top <= op.a;
    }
    case OpKind::kPackFlag:
      for (std::size_t i = 0; i < count; ++i) {
        d[i * dst_len] |= static_cast<std::uint8_t>(((s[i * src_len] >> op.c) & 1) << op.b);
      }
      return true;
    case OpKind::kQuantize: {
      // numpy's order: subtract, divide, round half to even; NaN fails the range test too.
      bool fits = true;
      for (std::size_t i = 0; i < count; ++i) {
        double q = load<double>(s + i * src_len) - op.offset;
        q = std::nearbyint(q / op.scale);
        // The range is tested before the cast, as converting a double that int32 can't hold is
        // undefined. An item that fails is stored as 0 and the loop goes on, so only the returned
        // flag tells it from a true 0.
        const bool ok = q >= -2147483648.0 && q <= 2147483647.0;
        fits = fits && ok;
        store<std::int32_t>(d + i * dst_len, ok ? static_cast<std::int32_t>(q) : 0);
      }
      return fits;
    }
    case OpKind::kRoundClip: {
      const double limit = static_cast<double>(op.a);
      for (std::size_t i = 0; i < count; ++i) {
        const double q = std::nearbyint(static_cast<double>(load<float>(s + i * src_len)) / op.scale);
        // NaN is replaced first because clamp would hand it on to the integer cast. Values out of
        // range are held, not reported: with scale 0.5 and a = 100, an input of 60 rounds to 120
        // and is stored as 100. The limit therefore has to fit the integer width picked by c.
        const double held = std::isnan(q) ? 0.0 : std::clamp(q, -limit, limit);
        if (op.c == 1) {
          store<std::int8_t>(d + i * dst_len, static_cast<std::int8_t>(held));
        } else {
          store<std::int16_t>(d + i * dst_len, static_cast<std::int16_t>(held));
        }
      }
      return true;
    }
  }
  return true;
}

// Every operation over one block; the index of the first failing kPack, or -1.
std::int64_t apply_block(const std::vector<FieldOp>& ops, const std::uint8_t* src, std::size_t src_len,
                         std::uint8_t* dst, std::size_t dst_len, std::size_t count) {
  std::int64_t failed = -1;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    // Later ops still run after a failure; only the index of the first failing one is kept.
    if (!apply_one(ops[k], src, src_len, dst, dst_len, count) && failed < 0) failed = static_cast<std::int64_t>(k);
  }
  return failed;
}

// Zero or a negative count means OpenMP's own default.
int team(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

}  // namespace

// Each block writes only its own destination items, so the tasks share nothing but the failure
// index. For 40000 points there are 3 tasks; the last holds 7232 points, cut into 14 full blocks
// and one of 64.
std::int64_t apply_ops(const Layout& layout, const std::vector<FieldOp>& ops, int threads) {
  const std::size_t tasks = (layout.n + kTask - 1) / kTask;
  // The largest int64 stands for "no failure", so taking the minimum needs no special first case.
  std::atomic<std::int64_t> failed{std::numeric_limits<std::int64_t>::max()};
#pragma omp parallel for schedule(dynamic) num_threads(team(threads))
  for (std::size_t t = 0; t < tasks; ++t) {
    std::int64_t k = -1;
    for (std::size_t start = t * kTask; start < std::min(layout.n, (t + 1) * kTask); start += kBlock) {
      const std::size_t count = std::min(kBlock, layout.n - start);
      const std::int64_t got = apply_block(ops, layout.src + start * layout.src_len, layout.src_len,
                                           layout.dst + start * layout.dst_len, layout.dst_len, count);
      // Keeps the lowest op index of this task, not the one met first, so that the answer doesn't
      // depend on which block failed.
      if (got >= 0 && (k < 0 || got < k)) k = got;
    }
    if (k >= 0) {
      std::int64_t seen = failed.load();
      // An atomic minimum: a failed exchange reloads seen, and the loop ends once k is stored or
      // another thread has put in an index at least as low.
      while (k < seen && !failed.compare_exchange_weak(seen, k)) {
      }
    }
  }
  const std::int64_t k = failed.load();
  return k == std::numeric_limits<std::int64_t>::max() ? -1 : k;
}

// pread takes an explicit position, so the threads can share one descriptor without moving its
// file offset. With 30-byte records and offset 375, block 2 starts at point 32768 and is read from
// byte 983415.
std::string read_apply_ops(int fd, std::uint64_t offset, std::size_t rec_len, std::uint8_t* dst,
                           std::size_t dst_len, std::size_t n, const std::vector<FieldOp>& ops,
                           int threads) {
  constexpr std::size_t kReadBlock = kTask;
  const std::size_t blocks = (n + kReadBlock - 1) / kReadBlock;
  std::atomic<int> error{0};
  std::atomic<bool> short_read{false};
#pragma omp parallel num_threads(team(threads))
  {
    std::vector<std::uint8_t> buffer(kReadBlock * rec_len);
#pragma omp for schedule(dynamic)
    for (std::size_t b = 0; b < blocks; ++b) {
      // An OpenMP loop can't be left early, so once a read has failed the remaining blocks are
      // passed over here.
      if (error.load() != 0 || short_read.load()) continue;
      const std::size_t start = b * kReadBlock;
      const std::size_t count = std::min(kReadBlock, n - start);
      const std::size_t want = count * rec_len;
      std::size_t got = 0;
      // One pread may return fewer bytes than asked for, so it is repeated from where the last one
      // stopped until the block is full.
      while (got < want) {
        const ssize_t r = ::pread(fd, buffer.data() + got, want - got,
                                  static_cast<off_t>(offset + start * rec_len + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          error.store(errno);
          break;
        }
        // Zero bytes while some are still wanted means the end of the file.
        if (r == 0) {
          short_read.store(true);
          break;
        }
        got += static_cast<std::size_t>(r);
      }
      // A block cut short by an error or the end of the file is not applied at all, so its
      // destination items stay as they were.
      if (got == want) {
        for (std::size_t at = 0; at < count; at += kBlock) {
          const std::size_t part = std::min(kBlock, count - at);
          apply_block(ops, buffer.data() + at * rec_len, rec_len, dst + (start + at) * dst_len, dst_len, part);
        }
      }
    }
  }
  // An I/O error takes precedence over a short read when different threads met both.
  if (error.load() != 0) return std::strerror(error.load());
  if (short_read.load()) return "file ends before its last point";
  return "";
}

}  // namespace pointstages
