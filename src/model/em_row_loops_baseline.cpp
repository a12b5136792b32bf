// The row loops for every x86-64 processor.
#define MIXFIT_ROW_LOOPS_NAMESPACE baseline
#include "model/em_row_loops.inl"
