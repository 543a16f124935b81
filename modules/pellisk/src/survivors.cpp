#include "survivors.hpp"

#include <immintrin.h>

namespace pellisk {

int compact_survivors_plain(const Lane* in, int n, double* const* columns, int ncolumns,
                            std::int32_t* survivors) {
  int count = 0;
  for (int p = 0; p < n; ++p) {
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
      _mm512_storeu_pd(column + count + count_low, _mm512_maskz_compress_pd(high, b));
    }
    count += _mm_popcnt_u32(keep);
  }
  return count;
}

bool has_avx512_compact() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt");
}

CompactSurvivors compact_survivors_for_cpu() {
  return has_avx512_compact() ? compact_survivors_avx512 : compact_survivors_plain;
}

}  // namespace pellisk
