// Survivor compaction for classify_block: the values of the points that passed an
// operation's division-free tests move to the front of their columns, so that the
// projection and the polygon run on those points only, in dense vector lanes. Each
// survivor's values are copied, not recomputed: compaction changes no rounding.
#pragma once

#include <cstdint>

namespace pellisk {

// A point's flag or class in the block loops: as wide as a double, so that a loop
// mixing them with doubles runs one vector shape, with no widening or narrowing.
using Lane = std::int64_t;

// Survivor compaction works in steps of this many points: a column holds n rounded
// up to a multiple of it, and so does the mask.
inline constexpr int COMPACT_STEP = 16;

// For the points p < n with in[p] != 0, in order: survivors[q] = p, and every column
// moved in place so that columns[c][q] = columns[c][p]. Returns the number of
// survivors. Past the survivors, every column and survivors may be overwritten with
// anything, up to n rounded up to COMPACT_STEP.
using CompactSurvivors = int (*)(const Lane* in, int n, double* const* columns, int ncolumns,
                                 std::int32_t* survivors);

// One point at a time; runs on every processor.
int compact_survivors_plain(const Lane* in, int n, double* const* columns, int ncolumns,
                            std::int32_t* survivors);

// Sixteen points at a time with AVX-512F compress; only where the processor has it.
int compact_survivors_avx512(const Lane* in, int n, double* const* columns, int ncolumns,
                             std::int32_t* survivors);
bool has_avx512_compact();

// Four points at a time with AVX2 lane permutes; only where the processor has it.
int compact_survivors_avx2(const Lane* in, int n, double* const* columns, int ncolumns,
                           std::int32_t* survivors);
bool has_avx2_compact();

// The widest form this processor runs; chosen once per driver call.
CompactSurvivors compact_survivors_for_cpu();

}  // namespace pellisk
