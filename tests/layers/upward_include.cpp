// Compiled with the include root of the model layer, this file must not build: the model does not
// see the readers above it. Compiled with the include root of the io layer, it builds.
#include "io/data_files.hpp"
