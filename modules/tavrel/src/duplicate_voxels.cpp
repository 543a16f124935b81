#include "duplicate_voxels.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/scratch_mapping.hpp"
#include "common/vector_clones.hpp"

namespace tavrel {

namespace {

using Wide = unsigned __int128;

constexpr double CELL_LIMIT = 9223372036854775808.0;  // 2^63
// A point's priority (0 to 2) takes two bits.
constexpr int PRIORITY_BITS = 2;
// The bucket of a point that takes no part.
constexpr std::uint32_t NO_BUCKET = ~std::uint32_t{0};

// Every pass works in chunks handed to whichever thread is free: a thread that
// loses its core to another process holds up one chunk, not a fixed share. The
// chunks depend on the point count only and a chunk's output goes to places fixed
// by the chunks, never by the threads, so the result is the same on any thread count.
constexpr std::size_t MIN_CHUNK = std::size_t{1} << 16;
constexpr std::size_t MAX_CHUNK = std::size_t{1} << 24;
constexpr std::size_t MAX_CHUNKS = 256;
// Voxels are spread over up to 2^11 buckets by a hash, about 2^14 points a bucket,
// so that one bucket's hash table stays in the core's own cache.
constexpr int MAX_BUCKET_BITS = 11;
constexpr int BUCKET_POINTS_BITS = 14;
constexpr std::size_t FIRST_TABLE = std::size_t{1} << 17;
// How many points ahead a bucket's table lines are asked for.
constexpr std::size_t PREFETCH = 6;

// floor(q) for a q of int64 range: the conversion truncates, one less below zero
// gives the floor, exactly.
inline std::int64_t floor_cell(double q) {
  const auto cell = static_cast<std::int64_t>(q);
  return cell - std::int64_t{static_cast<double>(cell) > q};
}

// floor(c / voxel) as an int64, or false when it is no finite int64 (NaN included).
inline bool cell_of(double c, double voxel, std::int64_t& cell) {
  const double q = c / voxel;
  if (!(q >= -CELL_LIMIT && q < CELL_LIMIT)) return false;
  cell = floor_cell(q);
  return true;
}

// Neither deleted nor duplicate, and all three coordinates finite (x - x is 0 only
// for finite x). Bitwise, without branches, like the priority: the loops that use
// them can then be vectorised.
inline bool takes_part(std::uint8_t cls, double x, double y, double z) {
  return (cls != DELETE_CLASS) & (cls != DUPLICATE_CLASS) & (x - x == 0.0) & (y - y == 0.0) & (z - z == 0.0);
}

inline unsigned priority(std::uint8_t cls) {
  const bool unclassified = (cls == NEVER_CLASSIFIED) | (cls == UNCLASSIFIED);
  return static_cast<unsigned>(cls == NOISE_CLASS) | static_cast<unsigned>(unclassified) << 1;
}

// The chunks of n points, at most 2^24 points each.
struct Chunks {
  std::size_t size = 0;
  std::size_t count = 0;

  explicit Chunks(std::size_t n)
      : size(std::clamp((n + MAX_CHUNKS - 1) / MAX_CHUNKS, MIN_CHUNK, MAX_CHUNK)), count((n + size - 1) / size) {}
  std::size_t begin(std::size_t c) const { return c * size; }
  std::size_t end(std::size_t c, std::size_t n) const { return std::min(n, (c + 1) * size); }
};

// Doubles as int64 in the same order (finite ones and infinities): the magnitude
// bits of negative values flipped. Integer minima and maxima vectorise.
inline std::int64_t ordered(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
}
inline double from_ordered(std::int64_t o) { return std::bit_cast<double>(ordered(std::bit_cast<double>(o))); }

// The coordinates' bounding box of the points that take part (kept ordered), and
// their count.
struct Extent {
  std::array<std::int64_t, 3> lo{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::max()};
  std::array<std::int64_t, 3> hi{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::min()};
  std::size_t count = 0;

  double low(int axis) const { return from_ordered(lo[axis]); }
  double high(int axis) const { return from_ordered(hi[axis]); }
  void add(const Extent& e) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], e.lo[a]);
      hi[a] = std::max(hi[a], e.hi[a]);
    }
    count += e.count;
  }
};

// The extent of points [begin, end), in one clone per instruction set. Points that
// take no part are masked, not skipped, so the loop vectorises.
LUMIVEX_VECTOR_CLONES Extent extent_of(const DuplicatePoints& p, std::size_t begin, std::size_t end) {
  constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t LEAST = std::numeric_limits<std::int64_t>::min();
  std::int64_t lx = MOST, ly = MOST, lz = MOST, hx = LEAST, hy = LEAST, hz = LEAST;
  std::int64_t count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::int64_t take = takes_part(p.C[i], p.X[i], p.Y[i], p.Z[i]);
    const std::int64_t mask = -take;
    const std::int64_t x = ordered(p.X[i]), y = ordered(p.Y[i]), z = ordered(p.Z[i]);
    lx = std::min(lx, (x & mask) | (MOST & ~mask));
    ly = std::min(ly, (y & mask) | (MOST & ~mask));
    lz = std::min(lz, (z & mask) | (MOST & ~mask));
    hx = std::max(hx, (x & mask) | (LEAST & ~mask));
    hy = std::max(hy, (y & mask) | (LEAST & ~mask));
    hz = std::max(hz, (z & mask) | (LEAST & ~mask));
    count += take;
  }
  Extent e;
  e.lo = {lx, ly, lz};
  e.hi = {hx, hy, hz};
  e.count = static_cast<std::size_t>(count);
  return e;
}

template <class E>
constexpr int BITS = static_cast<int>(sizeof(E) * 8);

template <class E>
constexpr E low_mask(int bits) {
  return bits >= BITS<E> ? ~E{0} : (E{1} << bits) - 1;
}

inline int bit_width(Wide v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  return high ? 64 + std::bit_width(high) : std::bit_width(static_cast<std::uint64_t>(v));
}

// Odd multipliers (the golden ratio's fraction): multiplying by one modulo 2^k is
// a bijection of k-bit numbers whose top bits depend on every bit of the input.
template <class E>
constexpr E MIXER = 0x9E3779B97F4A7C15ULL;
template <>
constexpr Wide MIXER<Wide> = Wide{0x9E3779B97F4A7C15ULL} << 64 | 0x7F4A7C15F39CC061ULL;

// How a point packs into one 64- or 128-bit element. Its voxel is numbered
// (x * span_y + y) * span_z + z from the low corner's cell and the number hashed
// by a bijection on its `voxel_bits`; the hash's top `bucket_bits` pick the
// point's bucket, the rest is the voxel's id in the bucket. The element holds,
// from the high bits down, that id, the priority, and the point's place in its
// chunk. Division by a positive voxel and floor keep the order of coordinates, so
// the extent's corners give the cells' bounds. `element_bits` is the narrowest
// width that holds every element, or 0 when 128 bits do not or a corner's cell is
// no int64.
struct Packing {
  double voxel;
  std::array<std::int64_t, 3> lo{};
  std::array<Wide, 3> span{};
  int voxel_bits = 0;
  int bucket_bits = 0;
  int id_bits = 0;
  int place_bits = 0;
  int element_bits = 0;

  Packing(const Extent& extent, double v, int most_bucket_bits, std::size_t chunk_size)
      : voxel(v), place_bits(std::bit_width(chunk_size - 1)) {
    Wide voxels = 1;
    for (int a = 0; a < 3; ++a) {
      std::int64_t hi = 0;
      if (!cell_of(extent.low(a), voxel, lo[a]) || !cell_of(extent.high(a), voxel, hi)) return;
      span[a] = Wide{static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo[a])} + 1;
      if (__builtin_mul_overflow(voxels, span[a], &voxels)) return;
    }
    voxel_bits = bit_width(voxels - 1);
    bucket_bits = std::min(most_bucket_bits, voxel_bits);
    id_bits = voxel_bits - bucket_bits;
    const int bits = id_bits + PRIORITY_BITS + place_bits;
    element_bits = bits <= 64 ? 64 : bits <= 128 ? 128 : 0;
  }

  // The elements and buckets of a chunk's points from `begin` on; NO_BUCKET for a
  // point that takes no part.
  template <class E>
  void pack(const DuplicatePoints& p, std::size_t begin, std::size_t size, E* elements, std::uint32_t* buckets) const {
    const double* x = p.X + begin;
    const double* y = p.Y + begin;
    const double* z = p.Z + begin;
    const std::uint8_t* cls = p.C + begin;
    const E voxel_mask = low_mask<E>(voxel_bits);
    const E id_mask = low_mask<E>(id_bits);
    const E bucket_mask = low_mask<E>(bucket_bits);
    const int bucket_shift = std::min(id_bits, BITS<E> - 1);  // any shift gives bucket 0 without buckets
    const E span_y = static_cast<E>(span[1]);
    const E span_z = static_cast<E>(span[2]);
    for (std::size_t j = 0; j < size; ++j) {
      const bool take = takes_part(cls[j], x[j], y[j], z[j]);
      const E number = (offset(x[j], take, 0) * span_y + offset(y[j], take, 1)) * span_z + offset(z[j], take, 2);
      const E hash = number * MIXER<E> & voxel_mask;
      elements[j] = ((hash & id_mask) << PRIORITY_BITS | priority(cls[j])) << place_bits | j;
      buckets[j] = take ? static_cast<std::uint32_t>(hash >> bucket_shift & bucket_mask) : NO_BUCKET;
    }
  }

 private:
  // The cell's offset from the low corner; a point that takes no part gets cell 0,
  // by a bit mask rather than a branch, so that its conversion stays defined.
  std::uint64_t offset(double c, bool take, int axis) const {
    const double q = std::bit_cast<double>(std::bit_cast<std::uint64_t>(c / voxel) & (std::uint64_t{0} - take));
    return static_cast<std::uint64_t>(floor_cell(q)) - static_cast<std::uint64_t>(lo[axis]);
  }
};

// The 64-bit elements of a chunk, in one clone per instruction set; 128-bit
// elements keep the plain loop.
LUMIVEX_VECTOR_CLONES void pack_narrow(
    const Packing& packing, const DuplicatePoints& p, std::size_t begin, std::size_t size, std::uint64_t* elements,
    std::uint32_t* buckets) {
  packing.pack(p, begin, size, elements, buckets);
}

template <class E>
void pack(const Packing& packing, const DuplicatePoints& p, std::size_t begin, std::size_t size, E* elements,
          std::uint32_t* buckets) {
  if constexpr (std::is_same_v<E, std::uint64_t>) {
    pack_narrow(packing, p, begin, size, elements, buckets);
  } else {
    packing.pack(p, begin, size, elements, buckets);
  }
}

// The voxels of one bucket, fed its points' elements in ascending index order: a
// later point replaces a voxel's best only with a lower priority, so ties keep the
// lowest index. Slots are picked by the top bits of the voxel's id, which the hash
// has mixed.
template <class E>
class BucketTable {
 public:
  void reset(std::size_t points, const Packing& packing) {
    id_bits_ = packing.id_bits;
    place_bits_ = packing.place_bits;
    clear(std::bit_ceil(std::clamp<std::size_t>(2 * points, 16, FIRST_TABLE)));
  }

  // Marks whichever of the point and its voxel's best so far loses; returns 1 if
  // one was marked.
  std::int64_t add(E element, std::size_t point, std::uint8_t* C) {
    const E key = element >> place_bits_;  // id and priority
    Best& best = find(key >> PRIORITY_BITS);
    if (best.key == EMPTY) {
      best = {key, point};
      if (2 * ++used_ > mask_) grow();
      return 0;
    }
    if (key < best.key) {  // same voxel, lower priority
      C[best.point] = DUPLICATE_CLASS;
      best = {key, point};
    } else {
      C[point] = DUPLICATE_CLASS;
    }
    return 1;
  }

  // Asks for the table line that `add` of this element reads first.
  void prefetch(E element) const { __builtin_prefetch(table_.data() + slot(element >> place_bits_ >> PRIORITY_BITS)); }

 private:
  struct Best {
    E key;  // the voxel's id and the priority of its best point so far
    std::size_t point;
  };
  static constexpr E EMPTY = ~E{0};  // no key: the place bits stay clear

  void clear(std::size_t size) {
    table_.assign(size, Best{EMPTY, 0});
    mask_ = size - 1;
    slot_bits_ = std::countr_zero(size);
    used_ = 0;
  }

  std::size_t slot(E id) const {
    return static_cast<std::size_t>(id_bits_ >= slot_bits_ ? id >> (id_bits_ - slot_bits_)
                                                           : id << (slot_bits_ - id_bits_));
  }

  Best& find(E id) {
    std::size_t s = slot(id);
    while (table_[s].key != EMPTY && table_[s].key >> PRIORITY_BITS != id) s = (s + 1) & mask_;
    return table_[s];
  }

  void grow() {
    std::vector<Best> old;
    old.swap(table_);
    const std::size_t used = used_;
    clear(2 * old.size());
    for (const Best& b : old) {
      if (b.key != EMPTY) find(b.key >> PRIORITY_BITS) = b;
    }
    used_ = used;
  }

  std::vector<Best> table_;
  int id_bits_ = 0;
  int place_bits_ = 0;
  int slot_bits_ = 0;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

// Where the points go by bucket: per chunk, the chunk's elements in bucket order
// within its own stretch (index order within a bucket), and where each bucket's
// run starts; set aside before the work starts, so that no thread waits on
// another to allocate.
struct Workspace {
  Chunks chunks;
  int bucket_bits;
  std::size_t buckets;
  lumivex::ScratchMapping elements;  // room for n elements of 128 bits; 64-bit ones leave half of it untouched
  lumivex::ScratchMapping runs;      // uint32 per chunk and bucket, then the chunk's count that takes part

  explicit Workspace(std::size_t n)
      : chunks(n),
        bucket_bits(std::clamp(static_cast<int>(std::bit_width(n)) - BUCKET_POINTS_BITS, 0, MAX_BUCKET_BITS)),
        buckets(std::size_t{1} << bucket_bits),
        elements(n * sizeof(Wide)),
        runs(chunks.count * (buckets + 1) * sizeof(std::uint32_t)) {}

  std::uint32_t* runs_of(std::size_t c) const { return runs.as<std::uint32_t>() + c * (buckets + 1); }
};

// The marking once the elements' width is known, run by every thread of the team:
// each chunk's elements spread over its own stretch by bucket, then each bucket's
// runs read chunk by chunk (so in index order) into its table, by whichever thread
// is free.
template <class E>
std::int64_t group(const DuplicatePoints& p, const Workspace& w, const Packing& packing) {
  E* elements = w.elements.as<E>();
  std::vector<E> chunk_elements(w.chunks.size);
  std::vector<std::uint32_t> chunk_buckets(w.chunks.size);
  std::vector<std::uint32_t> next(w.buckets);
#pragma omp for schedule(dynamic, 1)
  for (std::size_t c = 0; c < w.chunks.count; ++c) {
    const std::size_t begin = w.chunks.begin(c);
    const std::size_t size = w.chunks.end(c, p.n) - begin;
    std::uint32_t* runs = w.runs_of(c);
    std::fill(runs, runs + w.buckets + 1, 0);
    pack(packing, p, begin, size, chunk_elements.data(), chunk_buckets.data());
    for (std::size_t j = 0; j < size; ++j) {
      if (chunk_buckets[j] != NO_BUCKET) ++runs[chunk_buckets[j] + 1];
    }
    for (std::size_t b = 0; b < w.buckets; ++b) {
      runs[b + 1] += runs[b];
      next[b] = runs[b];
    }
    for (std::size_t j = 0; j < size; ++j) {
      if (chunk_buckets[j] != NO_BUCKET) elements[begin + next[chunk_buckets[j]]++] = chunk_elements[j];
    }
  }
  const E place_mask = low_mask<E>(packing.place_bits);
  BucketTable<E> table;
  std::int64_t marked = 0;
#pragma omp for schedule(dynamic, 1) nowait
  for (std::size_t b = 0; b < w.buckets; ++b) {
    std::size_t points = 0;
    for (std::size_t c = 0; c < w.chunks.count; ++c) points += w.runs_of(c)[b + 1] - w.runs_of(c)[b];
    table.reset(points, packing);
    for (std::size_t c = 0; c < w.chunks.count; ++c) {
      const std::size_t begin = w.chunks.begin(c);
      const std::uint32_t* runs = w.runs_of(c);
      const std::size_t end = begin + runs[b + 1];
      for (std::size_t at = begin + runs[b]; at < end; ++at) {
        if (at + PREFETCH < end) table.prefetch(elements[at + PREFETCH]);
        marked += table.add(elements[at], begin + static_cast<std::size_t>(elements[at] & place_mask), p.C);
      }
    }
  }
  return marked;
}

std::int64_t mark(const DuplicatePoints& p, double voxel, std::int32_t nthreads) {
  const Workspace work(p.n);
  std::vector<Extent> extents(work.chunks.count);
  bool packs = true;
  std::int64_t marked = 0;
#pragma omp parallel num_threads(static_cast<int>(std::clamp<std::size_t>(work.chunks.count, 1, nthreads))) \
    reduction(+ : marked)
  {
#pragma omp for schedule(dynamic, 1)
    for (std::size_t c = 0; c < work.chunks.count; ++c) {
      extents[c] = extent_of(p, work.chunks.begin(c), work.chunks.end(c, p.n));
    }
    // Every thread sums the extents itself rather than wait for one to do it.
    Extent all;
    for (const Extent& e : extents) all.add(e);
    const Packing packing(all, voxel, work.bucket_bits, work.chunks.size);
    if (all.count > 0 && packing.element_bits == 64) marked += group<std::uint64_t>(p, work, packing);
    if (all.count > 0 && packing.element_bits == 128) marked += group<Wide>(p, work, packing);
    if (omp_get_thread_num() == 0) packs = all.count == 0 || packing.element_bits > 0;
  }
  return packs ? marked : -1;
}

}  // namespace

std::int64_t mark_duplicates_packed(const DuplicatePoints& points, double voxel, std::int32_t nthreads) {
  return mark(points, voxel, nthreads);
}

}  // namespace tavrel
