#define MIXFIT_ROW_LOOPS_NAMESPACE baseline
#define MIXFIT_ROW_LOOPS_GENERAL
#include "model/em_row_loops.inl"
