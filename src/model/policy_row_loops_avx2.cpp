// The model options' row loops for processors with AVX2, chosen at run time only where it is
// present. Only the loops themselves are built for AVX2 (by their target attribute).
#define MIXFIT_POLICY_NAMESPACE avx2
#define MIXFIT_POLICY_TARGET __attribute__((target("avx2")))
#include "model/policy_row_loops.inl"
