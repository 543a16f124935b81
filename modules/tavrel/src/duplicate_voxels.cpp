#include "duplicate_voxels.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <vector>

namespace tavrel {

namespace {

constexpr std::uint64_t PRIORITIES = 3;
constexpr double CELL_LIMIT = 9223372036854775808.0;  // 2^63
constexpr int DIGIT_BITS = 8;
constexpr std::size_t DIGITS = std::size_t{1} << DIGIT_BITS;
// Buckets of the first, parallel pass: 2^11, small enough to sort each in cache.
constexpr int TOP_BITS = 11;
// Every pass works in chunks of this many points, handed to whichever thread is
// free: a thread that loses its core to another process holds up one chunk, not a
// fixed share. Where a chunk's output goes depends on the chunks only, never on
// the threads, so the result is the same on any thread count.
constexpr std::size_t CHUNK = 1 << 16;

// floor(c / voxel) as an int64, or false when it is no finite int64 (NaN included).
// The conversion truncates; one less below zero gives the floor, exactly.
inline bool cell_of(double c, double voxel, std::int64_t& cell) {
  const double q = c / voxel;
  if (!(q >= -CELL_LIMIT && q < CELL_LIMIT)) return false;
  cell = static_cast<std::int64_t>(q);
  cell -= static_cast<double>(cell) > q ? 1 : 0;
  return true;
}

// An array left uninitialised: its pages are first touched by the threads that fill it.
template <class T>
struct Buffer {
  std::unique_ptr<T[]> data;
  std::size_t size = 0;

  void resize(std::size_t n) {
    data.reset(new T[n]);
    size = n;
  }
  T& operator[](std::size_t i) { return data[i]; }
  const T& operator[](std::size_t i) const { return data[i]; }
};

inline bool cells_of(const DuplicatePoints& p, std::size_t i, double voxel, std::int64_t (&cell)[3]) {
  return p.C[i] != DELETE_CLASS && p.C[i] != DUPLICATE_CLASS && cell_of(p.X[i], voxel, cell[0]) &&
         cell_of(p.Y[i], voxel, cell[1]) && cell_of(p.Z[i], voxel, cell[2]);
}

inline std::uint64_t priority(std::uint8_t cls) {
  if (cls == NOISE_CLASS) return 1;
  return cls == NEVER_CLASSIFIED || cls == UNCLASSIFIED ? 2 : 0;
}

inline std::int64_t chunks_of(std::size_t n) { return static_cast<std::int64_t>((n + CHUNK - 1) / CHUNK); }

inline int threads_for(std::size_t n, std::int32_t nthreads) {
  return static_cast<int>(std::clamp<std::int64_t>(chunks_of(n), 1, nthreads));
}

struct Bounds {
  std::array<std::int64_t, 3> lo{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::max()};
  std::array<std::int64_t, 3> hi{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::min()};
  std::size_t count = 0;  // points taking part; then the chunk's first slot
};

// The packed keys (voxel * 3 + priority) and indices of the points that take part,
// in index order; false when the keys do not fit. `width` is one past the largest key.
template <class Index>
bool packed_keys(const DuplicatePoints& p, double voxel, std::int32_t nthreads, Buffer<std::uint64_t>& keys,
                 Buffer<Index>& index, std::uint64_t& width) {
  const std::int64_t chunks = chunks_of(p.n);
  std::vector<Bounds> bounds(static_cast<std::size_t>(chunks));
  std::array<std::int64_t, 3> lo{};
  std::array<std::uint64_t, 3> span{};
  bool fits = true;
#pragma omp parallel num_threads(threads_for(p.n, nthreads))
  {
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t c = 0; c < chunks; ++c) {
      Bounds& own = bounds[static_cast<std::size_t>(c)];
      const std::size_t end = std::min(p.n, static_cast<std::size_t>(c + 1) * CHUNK);
      for (std::size_t i = static_cast<std::size_t>(c) * CHUNK; i < end; ++i) {
        std::int64_t cell[3];
        if (!cells_of(p, i, voxel, cell)) continue;
        for (int a = 0; a < 3; ++a) {
          own.lo[a] = std::min(own.lo[a], cell[a]);
          own.hi[a] = std::max(own.hi[a], cell[a]);
        }
        ++own.count;
      }
    }
#pragma omp single
    {
      Bounds all;
      for (Bounds& b : bounds) {
        for (int a = 0; a < 3; ++a) {
          all.lo[a] = std::min(all.lo[a], b.lo[a]);
          all.hi[a] = std::max(all.hi[a], b.hi[a]);
        }
        const std::size_t count = b.count;
        b.count = all.count;
        all.count += count;
      }
      unsigned __int128 total = PRIORITIES;
      for (int a = 0; a < 3 && all.count > 0; ++a) {
        lo[a] = all.lo[a];
        const auto s = static_cast<unsigned __int128>(static_cast<__int128>(all.hi[a]) - all.lo[a] + 1);
        total *= s;
        if (total > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
          fits = false;
          break;
        }
        span[a] = static_cast<std::uint64_t>(s);
      }
      width = static_cast<std::uint64_t>(total);
      if (fits) {
        keys.resize(all.count);
        index.resize(all.count);
      }
    }
    if (fits) {
#pragma omp for schedule(dynamic, 1)
      for (std::int64_t c = 0; c < chunks; ++c) {
        std::size_t slot = bounds[static_cast<std::size_t>(c)].count;
        const std::size_t end = std::min(p.n, static_cast<std::size_t>(c + 1) * CHUNK);
        for (std::size_t i = static_cast<std::size_t>(c) * CHUNK; i < end; ++i) {
          std::int64_t cell[3];
          if (!cells_of(p, i, voxel, cell)) continue;
          std::uint64_t key = static_cast<std::uint64_t>(cell[0] - lo[0]);
          key = key * span[1] + static_cast<std::uint64_t>(cell[1] - lo[1]);
          key = key * span[2] + static_cast<std::uint64_t>(cell[2] - lo[2]);
          keys[slot] = key * PRIORITIES + priority(p.C[i]);
          index[slot] = static_cast<Index>(i);
          ++slot;
        }
      }
    }
  }
  return fits;
}

// Stable least-significant-digit radix sort of one bucket's pairs by their low
// `bits`, single-threaded; the sorted pairs end in k and i, scratch is sk and si.
template <class Index>
void sort_bucket(std::uint64_t* k, Index* i, std::uint64_t* sk, Index* si, std::size_t count, int bits) {
  if (count < 2) return;
  bool in_scratch = false;
  std::array<std::size_t, DIGITS> slot;
  for (int shift = 0; shift < bits; shift += DIGIT_BITS) {
    slot.fill(0);
    for (std::size_t p = 0; p < count; ++p) ++slot[(k[p] >> shift) & (DIGITS - 1)];
    if (std::find(slot.begin(), slot.end(), count) != slot.end()) continue;  // one digit: nothing moves
    std::size_t next = 0;
    for (std::size_t& s : slot) {
      const std::size_t c = s;
      s = next;
      next += c;
    }
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t at = slot[(k[p] >> shift) & (DIGITS - 1)]++;
      sk[at] = k[p];
      si[at] = i[p];
    }
    std::swap(k, sk);
    std::swap(i, si);
    in_scratch = !in_scratch;
  }
  if (in_scratch) {  // k and i point into the scratch now: copy back into the bucket's own place
    std::copy(k, k + count, sk);
    std::copy(i, i + count, si);
  }
}

// Stable radix sort of (key, index) pairs by key, keys below 2^bits. One pass
// spreads the pairs into buckets by their top bits, chunk by chunk (a chunk's pairs
// go after the same bucket's pairs of every earlier chunk, so equal keys keep their
// order); then each bucket is sorted on its own, in cache, by whichever thread is free.
template <class Index>
void radix_sort(Buffer<std::uint64_t>& keys, Buffer<Index>& index, int bits, std::int32_t nthreads) {
  const std::size_t m = keys.size;
  if (m < 2 || bits == 0) return;
  const int top = std::min(bits, TOP_BITS);
  const int low = bits - top;
  const std::size_t buckets = std::size_t{1} << top;
  const std::int64_t chunks = chunks_of(m);
  Buffer<std::uint64_t> keys_out;
  Buffer<Index> index_out;
  keys_out.resize(m);
  index_out.resize(m);
  // Per chunk and bucket: the count, then where the chunk's first pair of that bucket goes.
  std::vector<std::size_t> slots(static_cast<std::size_t>(chunks) * buckets);
  std::vector<std::size_t> starts(buckets + 1);
#pragma omp parallel num_threads(threads_for(m, nthreads))
  {
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t c = 0; c < chunks; ++c) {
      std::size_t* own = slots.data() + static_cast<std::size_t>(c) * buckets;
      const std::size_t end = std::min(m, static_cast<std::size_t>(c + 1) * CHUNK);
      for (std::size_t i = static_cast<std::size_t>(c) * CHUNK; i < end; ++i) ++own[keys[i] >> low];
    }
#pragma omp single
    {
      std::size_t next = 0;
      for (std::size_t d = 0; d < buckets; ++d) {
        starts[d] = next;
        for (std::int64_t c = 0; c < chunks; ++c) {
          std::size_t& slot = slots[static_cast<std::size_t>(c) * buckets + d];
          const std::size_t count = slot;
          slot = next;
          next += count;
        }
      }
      starts[buckets] = next;
    }
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t c = 0; c < chunks; ++c) {
      std::size_t* own = slots.data() + static_cast<std::size_t>(c) * buckets;
      const std::size_t end = std::min(m, static_cast<std::size_t>(c + 1) * CHUNK);
      for (std::size_t i = static_cast<std::size_t>(c) * CHUNK; i < end; ++i) {
        const std::size_t at = own[keys[i] >> low]++;
        keys_out[at] = keys[i];
        index_out[at] = index[i];
      }
    }
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t d = 0; d < static_cast<std::int64_t>(buckets); ++d) {
      const std::size_t a = starts[static_cast<std::size_t>(d)];
      const std::size_t count = starts[static_cast<std::size_t>(d) + 1] - a;
      sort_bucket(keys_out.data.get() + a, index_out.data.get() + a, keys.data.get() + a, index.data.get() + a, count, low);
    }
  }
  std::swap(keys, keys_out);
  std::swap(index, index_out);
}

template <class Index>
std::int64_t mark(const DuplicatePoints& p, double voxel, std::int32_t nthreads) {
  Buffer<std::uint64_t> keys;
  Buffer<Index> index;
  std::uint64_t width = 0;
  if (!packed_keys(p, voxel, nthreads, keys, index, width)) return -1;
  radix_sort(keys, index, std::bit_width(width - 1), nthreads);
  // After the sort each voxel's points are one run, best priority and lowest index first.
  const auto m = static_cast<std::int64_t>(keys.size);
  std::int64_t marked = 0;
#pragma omp parallel for num_threads(threads_for(keys.size, nthreads)) schedule(dynamic, CHUNK) \
    reduction(+ : marked)
  for (std::int64_t s = 1; s < m; ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (keys[i] / PRIORITIES == keys[i - 1] / PRIORITIES) {
      p.C[index[i]] = DUPLICATE_CLASS;
      ++marked;
    }
  }
  return marked;
}

}  // namespace

std::int64_t mark_duplicates_packed(const DuplicatePoints& points, double voxel, std::int32_t nthreads) {
  if (points.n <= std::numeric_limits<std::uint32_t>::max()) return mark<std::uint32_t>(points, voxel, nthreads);
  return mark<std::uint64_t>(points, voxel, nthreads);
}

}  // namespace tavrel
