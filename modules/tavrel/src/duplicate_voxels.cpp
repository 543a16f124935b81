#include "duplicate_voxels.hpp"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace tavrel {

namespace {

using Wide = unsigned __int128;

constexpr double CELL_LIMIT = 9223372036854775808.0;  // 2^63
// A key is the voxel's place in the cells' bounding box, shifted left by these bits,
// plus the point's priority (0 to 2). No key is all ones, so all ones marks a point
// that takes no part.
constexpr int PRIORITY_BITS = 2;
template <class Key>
constexpr Key NO_KEY = ~Key{0};

// Every pass works in chunks handed to whichever thread is free: a thread that
// loses its core to another process holds up one chunk, not a fixed share. The
// chunks depend on the point count only and a chunk's output goes to places fixed
// by the chunks, never by the threads, so the result is the same on any thread count.
constexpr std::size_t MIN_CHUNK = std::size_t{1} << 16;
constexpr std::size_t MAX_CHUNK = std::size_t{1} << 24;
constexpr std::size_t MAX_CHUNKS = 256;
// Voxels are spread over up to 2^12 buckets by a hash of their key, about 2^13
// points a bucket, so that one bucket's hash table stays in the core's own cache.
constexpr int MAX_BUCKET_BITS = 12;
constexpr int BUCKET_POINTS_BITS = 13;
constexpr std::size_t FIRST_TABLE = std::size_t{1} << 16;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// floor(q) for a q of int64 range: the conversion truncates, one less below zero
// gives the floor, exactly.
inline std::int64_t floor_cell(double q) {
  const auto cell = static_cast<std::int64_t>(q);
  return cell - (static_cast<double>(cell) > q ? 1 : 0);
}

// floor(c / voxel) as an int64, or false when it is no finite int64 (NaN included).
inline bool cell_of(double c, double voxel, std::int64_t& cell) {
  const double q = c / voxel;
  if (!(q >= -CELL_LIMIT && q < CELL_LIMIT)) return false;
  cell = floor_cell(q);
  return true;
}

// Neither deleted nor duplicate, and all three coordinates finite (x - x is 0 only
// for finite x).
inline bool takes_part(const DuplicatePoints& p, std::size_t i) {
  return p.C[i] != DELETE_CLASS && p.C[i] != DUPLICATE_CLASS && p.X[i] - p.X[i] == 0.0 && p.Y[i] - p.Y[i] == 0.0 &&
         p.Z[i] - p.Z[i] == 0.0;
}

inline unsigned priority(std::uint8_t cls) {
  if (cls == NOISE_CLASS) return 1;
  return cls == NEVER_CLASSIFIED || cls == UNCLASSIFIED ? 2 : 0;
}

// A large array left uninitialised, on huge pages where the system grants them
// (far fewer page faults); its pages are first touched by the threads that fill it.
template <class T>
class Buffer {
 public:
  void resize(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    const std::size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
    const std::size_t rounded = std::max((bytes + align - 1) / align * align, align);
    data_.reset(static_cast<T*>(std::aligned_alloc(align, rounded)));
    if (!data_) throw std::bad_alloc();
    if (align == HUGE_PAGE) madvise(data_.get(), rounded, MADV_HUGEPAGE);
  }
  T* data() { return data_.get(); }
  T& operator[](std::size_t i) { return data_.get()[i]; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
};

// The chunks of n points; a point's place in its chunk fits 32 bits.
struct Chunks {
  std::size_t size = 0;
  std::size_t count = 0;

  explicit Chunks(std::size_t n)
      : size(std::clamp((n + MAX_CHUNKS - 1) / MAX_CHUNKS, MIN_CHUNK, MAX_CHUNK)), count((n + size - 1) / size) {}
  std::size_t begin(std::size_t c) const { return c * size; }
  std::size_t end(std::size_t c, std::size_t n) const { return std::min(n, (c + 1) * size); }
};

// The coordinates' bounding box of the points that take part, and their count.
struct Extent {
  std::array<double, 3> lo{HUGE_VAL, HUGE_VAL, HUGE_VAL};
  std::array<double, 3> hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  std::size_t count = 0;

  void add(const DuplicatePoints& p, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!takes_part(p, i)) continue;
      const double c[3] = {p.X[i], p.Y[i], p.Z[i]};
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], c[a]);
        hi[a] = std::max(hi[a], c[a]);
      }
      ++count;
    }
  }
  void add(const Extent& e) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], e.lo[a]);
      hi[a] = std::max(hi[a], e.hi[a]);
    }
    count += e.count;
  }
};

// How the voxels of an extent pack into keys: (x * span_y + y) * span_z + z from
// the low corner's cell, shifted for the priority. Division by a positive voxel
// and floor keep the order of coordinates, so the extent's corners give the
// cells' bounds. `key_bits` is 64 or 128, the narrowest integer that holds every
// key, or 0 when 128 bits do not or a corner's cell is no int64.
struct Packing {
  double voxel = 1.0;
  std::array<std::int64_t, 3> lo{};
  std::array<Wide, 3> span{};
  int key_bits = 0;

  Packing() = default;
  Packing(const Extent& extent, double v) : voxel(v) {
    Wide total = Wide{1} << PRIORITY_BITS;
    for (int a = 0; a < 3; ++a) {
      std::int64_t hi = 0;
      if (!cell_of(extent.lo[a], voxel, lo[a]) || !cell_of(extent.hi[a], voxel, hi)) return;
      span[a] = Wide{static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo[a])} + 1;
      if (__builtin_mul_overflow(total, span[a], &total)) return;
    }
    key_bits = total <= (Wide{1} << 64) ? 64 : 128;
  }

  // The key of a point that takes part.
  template <class Key>
  Key key(const DuplicatePoints& p, std::size_t i) const {
    const double c[3] = {p.X[i], p.Y[i], p.Z[i]};
    Key voxel_key = 0;
    for (int a = 0; a < 3; ++a) {
      const std::uint64_t offset =
          static_cast<std::uint64_t>(floor_cell(c[a] / voxel)) - static_cast<std::uint64_t>(lo[a]);
      voxel_key = voxel_key * static_cast<Key>(span[a]) + offset;
    }
    return voxel_key << PRIORITY_BITS | priority(p.C[i]);
  }
};

// Fibonacci hashing of a voxel: its top bits pick the bucket, the next ones the
// slot in the bucket's table.
inline std::uint64_t mix(std::uint64_t voxel) { return voxel * 0x9E3779B97F4A7C15ULL; }
inline std::uint64_t mix(Wide voxel) {
  return mix(static_cast<std::uint64_t>(voxel) ^ mix(static_cast<std::uint64_t>(voxel >> 64)));
}
inline std::size_t top_bits(std::uint64_t h, int bits) { return static_cast<std::size_t>(h >> (63 - bits) >> 1); }

// One voxel in a bucket's table: the key and index of its best point so far.
template <class Key>
struct Best {
  Key key;
  std::size_t point;
};

// The voxels of one bucket, fed its points in ascending index order: a later point
// replaces a voxel's best only with a lower priority, so ties keep the lowest index.
template <class Key>
class BucketTable {
 public:
  void reset(std::size_t points, int bucket_bits) {
    bucket_bits_ = bucket_bits;
    clear(std::bit_ceil(std::clamp<std::size_t>(2 * points, 16, FIRST_TABLE)));
  }

  // Marks whichever of the point and its voxel's best so far loses; returns 1 if
  // one was marked.
  std::int64_t add(Key key, std::size_t point, std::uint8_t* C) {
    Best<Key>& best = find(key >> PRIORITY_BITS);
    if (best.key == NO_KEY<Key>) {
      best = {key, point};
      if (2 * ++used_ > table_.size()) grow();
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

 private:
  void clear(std::size_t size) {
    table_.assign(size, Best<Key>{NO_KEY<Key>, 0});
    shift_ = std::countr_zero(size);
    used_ = 0;
  }

  Best<Key>& find(Key voxel) {
    const std::size_t mask = table_.size() - 1;
    std::size_t s = top_bits(mix(voxel) << bucket_bits_, shift_);
    while (table_[s].key != NO_KEY<Key> && table_[s].key >> PRIORITY_BITS != voxel) s = (s + 1) & mask;
    return table_[s];
  }

  void grow() {
    std::vector<Best<Key>> old;
    old.swap(table_);
    const std::size_t used = used_;
    clear(2 * old.size());
    for (const Best<Key>& b : old) {
      if (b.key != NO_KEY<Key>) find(b.key >> PRIORITY_BITS) = b;
    }
    used_ = used;
  }

  std::vector<Best<Key>> table_;
  int bucket_bits_ = 0;
  int shift_ = 0;
  std::size_t used_ = 0;
};

// The marking once the keys' width is known, run by every thread of the team.
// Each chunk's keys are put in bucket order within the chunk's own stretch of the
// arrays, in index order within a bucket, with the points' places in the chunk.
// Then each bucket's runs are read chunk by chunk (so in index order) into its
// table, by whichever thread is free.
template <class Key>
class Grouping {
 public:
  std::int64_t run(const DuplicatePoints& p, const Chunks& chunks, const Packing& packing, std::size_t count) {
    const std::size_t n = p.n;
#pragma omp single
    {
      try {
        bucket_bits_ = std::clamp(static_cast<int>(std::bit_width(count)) - BUCKET_POINTS_BITS, 0, MAX_BUCKET_BITS);
        buckets_ = std::size_t{1} << bucket_bits_;
        keys_.resize(n);
        places_.resize(n);
        runs_.assign(chunks.count * (buckets_ + 1), 0);
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    if (failure_) return 0;
    std::vector<Key> chunk_keys(chunks.size);
    std::vector<std::uint32_t> next(buckets_);
#pragma omp for schedule(dynamic, 1)
    for (std::size_t c = 0; c < chunks.count; ++c) {
      const std::size_t begin = chunks.begin(c);
      const std::size_t size = chunks.end(c, n) - begin;
      std::uint32_t* runs = runs_.data() + c * (buckets_ + 1);
      for (std::size_t j = 0; j < size; ++j) {
        if (!takes_part(p, begin + j)) {
          chunk_keys[j] = NO_KEY<Key>;
          continue;
        }
        chunk_keys[j] = packing.key<Key>(p, begin + j);
        ++runs[bucket(chunk_keys[j]) + 1];
      }
      for (std::size_t b = 0; b < buckets_; ++b) {
        runs[b + 1] += runs[b];
        next[b] = runs[b];
      }
      for (std::size_t j = 0; j < size; ++j) {
        if (chunk_keys[j] == NO_KEY<Key>) continue;
        const std::size_t at = begin + next[bucket(chunk_keys[j])]++;
        keys_[at] = chunk_keys[j];
        places_[at] = static_cast<std::uint32_t>(j);
      }
    }
    BucketTable<Key> table;
    std::int64_t marked = 0;
#pragma omp for schedule(dynamic, 1) nowait
    for (std::size_t b = 0; b < buckets_; ++b) {
      std::size_t points = 0;
      for (std::size_t c = 0; c < chunks.count; ++c) points += runs_of(c)[b + 1] - runs_of(c)[b];
      table.reset(points, bucket_bits_);
      for (std::size_t c = 0; c < chunks.count; ++c) {
        const std::size_t begin = chunks.begin(c);
        for (std::size_t at = begin + runs_of(c)[b]; at < begin + runs_of(c)[b + 1]; ++at) {
          marked += table.add(keys_[at], begin + places_[at], p.C);
        }
      }
    }
    return marked;
  }

  const std::exception_ptr& failure() const { return failure_; }

 private:
  std::size_t bucket(Key key) const { return top_bits(mix(Key{key >> PRIORITY_BITS}), bucket_bits_); }
  // Per bucket, where its run in chunk c starts in the chunk's stretch; one past the
  // last bucket, the chunk's count of points that take part.
  const std::uint32_t* runs_of(std::size_t c) const { return runs_.data() + c * (buckets_ + 1); }

  Buffer<Key> keys_;
  Buffer<std::uint32_t> places_;
  std::vector<std::uint32_t> runs_;
  int bucket_bits_ = 0;
  std::size_t buckets_ = 1;
  std::exception_ptr failure_;
};

std::int64_t mark(const DuplicatePoints& p, double voxel, std::int32_t nthreads) {
  const Chunks chunks(p.n);
  std::vector<Extent> extents(chunks.count);
  Extent all;
  Packing packing;
  Grouping<std::uint64_t> narrow;
  Grouping<Wide> wide;
  std::int64_t marked = 0;
#pragma omp parallel num_threads(static_cast<int>(std::clamp<std::size_t>(chunks.count, 1, nthreads))) \
    reduction(+ : marked)
  {
#pragma omp for schedule(dynamic, 1)
    for (std::size_t c = 0; c < chunks.count; ++c) extents[c].add(p, chunks.begin(c), chunks.end(c, p.n));
#pragma omp single
    {
      for (const Extent& e : extents) all.add(e);
      packing = Packing(all, voxel);
    }
    if (all.count > 0 && packing.key_bits == 64) marked += narrow.run(p, chunks, packing, all.count);
    if (all.count > 0 && packing.key_bits == 128) marked += wide.run(p, chunks, packing, all.count);
  }
  if (narrow.failure()) std::rethrow_exception(narrow.failure());
  if (wide.failure()) std::rethrow_exception(wide.failure());
  return packing.key_bits == 0 && all.count > 0 ? -1 : marked;
}

}  // namespace

std::int64_t mark_duplicates_packed(const DuplicatePoints& points, double voxel, std::int32_t nthreads) {
  return mark(points, voxel, nthreads);
}

}  // namespace tavrel
