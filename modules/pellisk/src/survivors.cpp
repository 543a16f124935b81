/*
 * Moves the values of the flagged points to the front of their columns, in place and in order,
 * notes each survivor's index and returns how many there are. Three forms give the same survivors,
 * and compact_survivors_for_cpu picks one by what the processor supports. The vector forms load
 * and store whole steps, so the arrays need room up to the next full step beyond n. Slots from the
 * returned count on hold leftovers that differ between the forms.
 */
#include "survivors.hpp"

#include <immintrin.h>

namespace pellisk {

namespace {

// For each mask of four points (bit i: point i survives), the 32-bit lanes that move
// the survivors' values to the front, in order: two lanes per double (pairs), one per
// index (singles).
struct FrontLanes {
  alignas(32) std::int32_t pairs[16][8];
  alignas(32) std::int32_t singles[16][8];
};

// Mask 0b1010 (points 1 and 3 survive) gives pairs 2, 3, 6, 7 and singles 1, 3. The remaining
// entries stay 0, so they copy lane 0 into slots behind the survivors.
constexpr FrontLanes front_lanes() {
  FrontLanes t{};
  for (int mask = 0; mask < 16; ++mask) {
    int k = 0;
    for (int i = 0; i < 4; ++i) {
      if (((mask >> i) & 1) == 0) continue;
      t.pairs[mask][2 * k] = 2 * i;
      t.pairs[mask][2 * k + 1] = 2 * i + 1;
      t.singles[mask][k] = i;
      ++k;
    }
  }
  return t;
}

constexpr FrontLanes FRONT_LANES = front_lanes();

}  // namespace

int compact_survivors_plain(const Lane* in, int n, double* const* columns, int ncolumns,
                            std::int32_t* survivors) {
  int count = 0;
  for (int p = 0; p < n; ++p) {
    // Written for every point, but count advances only for a survivor, so the next point
    // overwrites a failed one. Flags 0, 1, 1 write slots 0, 0, 1 and return 2.
    for (int c = 0; c < ncolumns; ++c) columns[c][count] = columns[c][p];
    survivors[count] = p;
    count += in[p] != 0 ? 1 : 0;
  }
  return count;
}

// Each step loads its sixteen values of a column before it stores any: the stores
// land at or before the step's own points (count <= p), never on values not yet read.
__attribute__((target("avx512f,popcnt"))) int compact_survivors_avx512(const Lane* in, int n,
                                                                      double* const* columns, int ncolumns,
                                                                      std::int32_t* survivors) {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  int count = 0;
  for (int p = 0; p < n; p += COMPACT_STEP) {
    const __m512i low_flags = _mm512_loadu_si512(in + p);
    const __m512i high_flags = _mm512_loadu_si512(in + p + 8);
    __mmask16 keep = static_cast<__mmask16>(_mm512_test_epi64_mask(low_flags, low_flags) |
                                            (_mm512_test_epi64_mask(high_flags, high_flags) << 8U));
    // Flags at or beyond n must not count: with 5 points left the mask is 0x1F.
    if (n - p < COMPACT_STEP) keep &= static_cast<__mmask16>((1U << (n - p)) - 1U);
    const auto low = static_cast<__mmask8>(keep & 0xFFU);
    const auto high = static_cast<__mmask8>(keep >> 8U);
    const int count_low = _mm_popcnt_u32(low);
    _mm512_storeu_si512(survivors + count,
                        _mm512_maskz_compress_epi32(keep, _mm512_add_epi32(lanes, _mm512_set1_epi32(p))));
    for (int c = 0; c < ncolumns; ++c) {
      double* column = columns[c];
      const __m512d a = _mm512_loadu_pd(column + p);
      const __m512d b = _mm512_loadu_pd(column + p + 8);
      _mm512_storeu_pd(column + count, _mm512_maskz_compress_pd(low, a));
      // Must follow the low half's store, which writes zeros behind its own survivors, just where
      // these values go.
      _mm512_storeu_pd(column + count + count_low, _mm512_maskz_compress_pd(high, b));
    }
    count += _mm_popcnt_u32(keep);
  }
  return count;
}

// Four points a step; like the AVX-512 form, each step loads before it stores.
__attribute__((target("avx2,popcnt"))) int compact_survivors_avx2(const Lane* in, int n, double* const* columns,
                                                                 int ncolumns, std::int32_t* survivors) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 0, 0, 0, 0);
  int count = 0;
  for (int p = 0; p < n; p += 4) {
    const __m256i flags = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + p));
    const __m256d zero = _mm256_castsi256_pd(_mm256_cmpeq_epi64(flags, _mm256_setzero_si256()));
    // The compare marks the flags that are zero, so the inverted mask holds the survivors.
    unsigned keep = ~static_cast<unsigned>(_mm256_movemask_pd(zero)) & 0xFU;
    if (n - p < 4) keep &= (1U << (n - p)) - 1U;
    const __m256i pairs = _mm256_load_si256(reinterpret_cast<const __m256i*>(FRONT_LANES.pairs[keep]));
    const __m256i singles = _mm256_load_si256(reinterpret_cast<const __m256i*>(FRONT_LANES.singles[keep]));
    // At p = 8 with mask 0b1010 the first lanes become 9, 11, 8, 8; count grows by 2, so the next
    // step overwrites the two 8s.
    const __m256i index = _mm256_permutevar8x32_epi32(_mm256_add_epi32(lanes, _mm256_set1_epi32(p)), singles);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(survivors + count), _mm256_castsi256_si128(index));
    for (int c = 0; c < ncolumns; ++c) {
      double* column = columns[c];
      const __m256i values = _mm256_castpd_si256(_mm256_loadu_pd(column + p));
      _mm256_storeu_pd(column + count, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(values, pairs)));
    }
    count += _mm_popcnt_u32(keep);
  }
  return count;
}

// Tests the same features as the target attribute of the matching form; running that form without
// them would be an illegal instruction.
bool has_avx2_compact() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"); }

bool has_avx512_compact() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt");
}

CompactSurvivors compact_survivors_for_cpu() {
  if (has_avx512_compact()) return compact_survivors_avx512;
  return has_avx2_compact() ? compact_survivors_avx2 : compact_survivors_plain;
}

}  // namespace pellisk
