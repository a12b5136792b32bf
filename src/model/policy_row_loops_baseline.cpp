// The model options' row loops for every x86-64 processor.
#define MIXFIT_POLICY_NAMESPACE baseline
#define MIXFIT_POLICY_TARGET
#include "model/policy_row_loops.inl"
