// The one set of instruction-set clones for the cores' hot loops: AVX-512 (with the
// VL, BW and DQ extensions, so masked 256-bit forms are there too), AVX2 and plain
// x86-64. The program loader picks the widest the processor has, once.
// Write it in place of an attribute: LUMIVEX_VECTOR_CLONES void kernel(...).
#pragma once

#define LUMIVEX_VECTOR_CLONES [[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
