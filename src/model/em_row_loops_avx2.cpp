// The row loops for processors with AVX2, chosen at run time only where it is present. Only the
// loops themselves are built for AVX2 (by their target attribute): library code they use keeps
// the baseline instruction set, whichever copy of it the linker keeps.
#define MIXFIT_ROW_LOOPS_NAMESPACE avx2
#define MIXFIT_ROW_LOOPS_TARGET __attribute__((target("avx2")))
#include "model/em_row_loops.inl"
