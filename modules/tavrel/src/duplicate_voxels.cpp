#include "duplicate_voxels.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace tavrel {

namespace {

constexpr std::uint64_t PRIORITIES = 3;
constexpr double CELL_LIMIT = 9223372036854775808.0;  // 2^63
constexpr int DIGIT_BITS = 8;
constexpr std::size_t DIGITS = std::size_t{1} << DIGIT_BITS;
// Fewer points than this per thread are not worth a thread.
constexpr std::size_t POINTS_PER_THREAD = 1 << 16;

// floor(c / voxel) as an int64, or false when it is no finite int64 (NaN included).
inline bool cell_of(double c, double voxel, std::int64_t& cell) {
  const double q = c / voxel;
  if (!(q >= -CELL_LIMIT && q < CELL_LIMIT)) return false;
  cell = static_cast<std::int64_t>(std::floor(q));
  return true;
}

inline std::uint64_t priority(std::uint8_t cls) {
  if (cls == NOISE_CLASS) return 1;
  return cls == NEVER_CLASSIFIED || cls == UNCLASSIFIED ? 2 : 0;
}

inline bool takes_part(std::uint8_t cls) { return cls != DELETE_CLASS && cls != DUPLICATE_CLASS; }

struct Range {
  std::size_t begin;
  std::size_t end;
};

inline Range part(std::size_t n, int t, int threads) {
  return {n * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads),
          n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads)};
}

int threads_for(std::size_t n, std::int32_t nthreads) {
  return static_cast<int>(std::clamp<std::size_t>(n / POINTS_PER_THREAD, 1, static_cast<std::size_t>(nthreads)));
}

struct Bounds {
  std::array<std::int64_t, 3> lo{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::max()};
  std::array<std::int64_t, 3> hi{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::min()};
  std::size_t count = 0;
};

// The packed keys (voxel * 3 + priority) and indices of the points that take part,
// in index order; false when the keys do not fit. `width` is one past the largest key.
template <class Index>
bool packed_keys(const DuplicatePoints& p, double voxel, std::int32_t nthreads, std::vector<std::uint64_t>& keys,
                 std::vector<Index>& index, std::uint64_t& width) {
  const int threads = threads_for(p.n, nthreads);
  std::vector<Bounds> bounds(static_cast<std::size_t>(threads));
  std::array<std::int64_t, 3> lo{};
  std::array<std::uint64_t, 3> span{};
  bool fits = true;
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const int team = omp_get_num_threads();
    const Range r = part(p.n, t, team);
    Bounds& own = bounds[static_cast<std::size_t>(t)];
    for (std::size_t i = r.begin; i < r.end; ++i) {
      std::int64_t cell[3];
      if (!takes_part(p.C[i]) || !cell_of(p.X[i], voxel, cell[0]) || !cell_of(p.Y[i], voxel, cell[1]) ||
          !cell_of(p.Z[i], voxel, cell[2])) {
        continue;
      }
      for (int a = 0; a < 3; ++a) {
        own.lo[a] = std::min(own.lo[a], cell[a]);
        own.hi[a] = std::max(own.hi[a], cell[a]);
      }
      ++own.count;
    }
#pragma omp barrier
#pragma omp single
    {
      Bounds all;
      for (int u = 0; u < team; ++u) {
        const Bounds& b = bounds[static_cast<std::size_t>(u)];
        for (int a = 0; a < 3; ++a) {
          all.lo[a] = std::min(all.lo[a], b.lo[a]);
          all.hi[a] = std::max(all.hi[a], b.hi[a]);
        }
        const std::size_t count = b.count;
        bounds[static_cast<std::size_t>(u)].count = all.count;  // now this part's first slot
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
      std::size_t slot = bounds[static_cast<std::size_t>(t)].count;
      for (std::size_t i = r.begin; i < r.end; ++i) {
        std::int64_t cell[3];
        if (!takes_part(p.C[i]) || !cell_of(p.X[i], voxel, cell[0]) || !cell_of(p.Y[i], voxel, cell[1]) ||
            !cell_of(p.Z[i], voxel, cell[2])) {
          continue;
        }
        std::uint64_t key = static_cast<std::uint64_t>(cell[0] - lo[0]);
        key = key * span[1] + static_cast<std::uint64_t>(cell[1] - lo[1]);
        key = key * span[2] + static_cast<std::uint64_t>(cell[2] - lo[2]);
        keys[slot] = key * PRIORITIES + priority(p.C[i]);
        index[slot] = static_cast<Index>(i);
        ++slot;
      }
    }
  }
  return fits;
}

// Stable least-significant-digit radix sort of (key, index) pairs by key, keys
// below 2^bits. Each thread counts and places one contiguous part, so equal keys
// keep their order whatever the thread count.
template <class Index>
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<Index>& index, int bits, std::int32_t nthreads) {
  const std::size_t m = keys.size();
  const int passes = (bits + DIGIT_BITS - 1) / DIGIT_BITS;
  if (m < 2 || passes == 0) return;
  std::vector<std::uint64_t> keys_out(m);
  std::vector<Index> index_out(m);
  const int threads = threads_for(m, nthreads);
  std::vector<std::size_t> slots(static_cast<std::size_t>(threads) * DIGITS);
  bool swapped = false;
  bool skip = false;
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const int team = omp_get_num_threads();
    const Range r = part(m, t, team);
    std::size_t* own = slots.data() + static_cast<std::size_t>(t) * DIGITS;
    std::uint64_t* src_k = keys.data();
    Index* src_i = index.data();
    std::uint64_t* dst_k = keys_out.data();
    Index* dst_i = index_out.data();
    for (int pass = 0; pass < passes; ++pass) {
      const int shift = pass * DIGIT_BITS;
      std::fill(own, own + DIGITS, 0);
      for (std::size_t i = r.begin; i < r.end; ++i) ++own[(src_k[i] >> shift) & (DIGITS - 1)];
#pragma omp barrier
#pragma omp single
      {
        // Each (digit, part) starts after all smaller digits and the same digit of earlier parts.
        std::size_t next = 0;
        skip = false;
        for (std::size_t d = 0; d < DIGITS; ++d) {
          std::size_t digit_total = 0;
          for (int u = 0; u < team; ++u) {
            std::size_t& slot = slots[static_cast<std::size_t>(u) * DIGITS + d];
            const std::size_t count = slot;
            slot = next;
            next += count;
            digit_total += count;
          }
          skip = skip || digit_total == m;  // one digit only: this pass moves nothing
        }
        if (!skip) swapped = !swapped;
      }
      if (!skip) {
        for (std::size_t i = r.begin; i < r.end; ++i) {
          const std::size_t at = own[(src_k[i] >> shift) & (DIGITS - 1)]++;
          dst_k[at] = src_k[i];
          dst_i[at] = src_i[i];
        }
        std::swap(src_k, dst_k);
        std::swap(src_i, dst_i);
      }
#pragma omp barrier
    }
  }
  if (swapped) {
    keys.swap(keys_out);
    index.swap(index_out);
  }
}

template <class Index>
std::int64_t mark(const DuplicatePoints& p, double voxel, std::int32_t nthreads) {
  std::vector<std::uint64_t> keys;
  std::vector<Index> index;
  std::uint64_t width = 0;
  if (!packed_keys(p, voxel, nthreads, keys, index, width)) return -1;
  radix_sort(keys, index, std::bit_width(width - 1), nthreads);
  // After the sort each voxel's points are one run, best priority and lowest index first.
  const auto m = static_cast<std::int64_t>(keys.size());
  std::int64_t marked = 0;
  const int threads = threads_for(keys.size(), nthreads);
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : marked)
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
