// Built with AVX2 enabled; chosen at run time only on processors that have it.
#define MIXFIT_ROW_LOOPS_NAMESPACE avx2
#include "model/em_row_loops.inl"
