#include "spill/split_records.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>

#include "common/argument_error.hpp"
#include "common/team_size.hpp"
#include "common/vector_clones.hpp"

namespace lumivex::spill {
namespace {

// Counting per thread pays while the threads' tables of every key stay small beside the batch;
// a grid of very many tiles sorts the points by key instead.
constexpr std::size_t TABLE_ENTRIES_MAX = std::size_t{1} << 20;

std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Batch {
  const std::uint8_t* records;
  std::size_t point_len;
  std::int64_t first_gidx;
  std::span<const std::uint8_t> classes;
  Scaling scaling;
  TileRule rule;

  const std::uint8_t* record(std::size_t i) const { return records + i * point_len; }

  std::int64_t key(std::size_t i) const {
    const std::uint8_t* r = record(i);
    double x = static_cast<double>(load_i32(r)) * scaling.scales[0];
    x += scaling.offsets[0];
    double y = static_cast<double>(load_i32(r + 4)) * scaling.scales[1];
    y += scaling.offsets[1];
    return rule.key_of(x, y);
  }

  void write_row(std::size_t i, std::uint8_t* row) const {
    const std::uint8_t* r = record(i);
    const std::int64_t gidx = first_gidx + static_cast<std::int64_t>(i);
    std::memcpy(row, &gidx, 8);
    std::memcpy(row + 8, r, 12);  // raw X, Y, Z as stored, little-endian like the row
    row[20] = classes.empty() ? r[16] : classes[i];
    row[21] = r[14] & 15;
    row[22] = r[14] >> 4;
  }
};

// Keys of points [begin, end), each counted in `table`.
LUMIVEX_VECTOR_CLONES void count_keys(const Batch& b, std::size_t begin, std::size_t end, std::uint32_t* key,
                                      std::size_t* table) {
  for (std::size_t i = begin; i < end; ++i) {
    key[i] = static_cast<std::uint32_t>(b.key(i));
    ++table[key[i]];
  }
}

// Each thread counts its share of the points per key into its own table; the tables, read key
// by key and thread by thread, place every share's rows of a key after the earlier shares'.
FileGroups split_counting(const Batch& b, std::size_t n, std::uint8_t* rows, int team) {
  const auto nkeys = static_cast<std::size_t>(b.rule.key_count());
  const std::unique_ptr<std::uint32_t[]> key(new std::uint32_t[n]);  // first touched by its thread
  std::vector<std::size_t> table(nkeys * static_cast<std::size_t>(team), 0);
  FileGroups out;
#pragma omp parallel num_threads(team)
  {
    const int live = omp_get_num_threads();
    const auto [begin, end] = own_share(n);
    std::size_t* mine = table.data() + static_cast<std::size_t>(omp_get_thread_num()) * nkeys;
    count_keys(b, begin, end, key.get(), mine);
#pragma omp barrier
#pragma omp single
    {
      std::size_t at = 0;
      for (std::size_t k = 0; k < nkeys; ++k) {
        std::size_t total = 0;
        for (int u = 0; u < live; ++u) {
          std::size_t& slot = table[static_cast<std::size_t>(u) * nkeys + k];
          const std::size_t c = slot;
          slot = at + total;
          total += c;
        }
        if (total) {
          out.keys.push_back(static_cast<std::int64_t>(k));
          out.counts.push_back(static_cast<std::int64_t>(total));
        }
        at += total;
      }
    }  // implied barrier
    for (std::size_t i = begin; i < end; ++i) b.write_row(i, rows + (mine[key[i]]++) * ROW_BYTES);
  }
  return out;
}

// The points in a stable sort by key, for grids whose key tables would outweigh the batch.
FileGroups split_sorting(const Batch& b, std::size_t n, std::uint8_t* rows, int team) {
  std::vector<std::int64_t> key(n);
#pragma omp parallel for num_threads(team) schedule(static)
  for (std::size_t i = 0; i < n; ++i) key[i] = b.key(i);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) { return key[a] < key[c]; });
  FileGroups out;
  for (const std::size_t i : order) {
    if (out.keys.empty() || out.keys.back() != key[i]) {
      out.keys.push_back(key[i]);
      out.counts.push_back(0);
    }
    ++out.counts.back();
  }
#pragma omp parallel for num_threads(team) schedule(static)
  for (std::size_t j = 0; j < n; ++j) b.write_row(order[j], rows + j * ROW_BYTES);
  return out;
}

}  // namespace

FileGroups split_records(std::span<const std::uint8_t> records, std::size_t point_len, std::int64_t first_gidx,
                         std::span<const std::uint8_t> classes, const Scaling& scaling, const TileRule& rule,
                         std::span<std::uint8_t> rows, int threads) {
  check_rule(rule);
  const std::size_t n = record_count(records, point_len);
  if (!classes.empty() && classes.size() != n) {
    throw_expected("分類の数", std::to_string(n), std::to_string(classes.size()));
  }
  if (rows.size() / ROW_BYTES < n) {
    throw_expected("行の領域", std::to_string(n * ROW_BYTES) + " バイト以上", std::to_string(rows.size()));
  }
  const Batch batch{records.data(), point_len, first_gidx, classes, scaling, rule};
  const int team = team_size(threads, n);
  const auto nkeys = static_cast<std::uint64_t>(rule.key_count());
  if (nkeys <= TABLE_ENTRIES_MAX / static_cast<std::uint64_t>(team)) return split_counting(batch, n, rows.data(), team);
  return split_sorting(batch, n, rows.data(), team);
}

}  // namespace lumivex::spill
