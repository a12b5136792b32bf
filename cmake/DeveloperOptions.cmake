# Compiler settings shared by every mixfit target, and the sanitizer switches.
#
# Exactness: the result file must not depend on how the compiler schedules arithmetic, so
# floating-point contraction (fused multiply-add) is off everywhere and -ffast-math is never used.

add_library(mixfit_compile_options INTERFACE)
target_compile_options(mixfit_compile_options INTERFACE
  -ffp-contract=off
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

option(MIXFIT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(MIXFIT_SANITIZE)
  target_compile_options(mixfit_compile_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
    -D_GLIBCXX_ASSERTIONS)
  target_link_options(mixfit_compile_options INTERFACE -fsanitize=address,undefined)
endif()

option(MIXFIT_SANITIZE_THREADS "Build with ThreadSanitizer" OFF)
if(MIXFIT_SANITIZE_THREADS)
  if(MIXFIT_SANITIZE)
    message(FATAL_ERROR "MIXFIT_SANITIZE_THREADS and MIXFIT_SANITIZE cannot be combined")
  endif()
  target_compile_options(mixfit_compile_options INTERFACE
    -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(mixfit_compile_options INTERFACE -fsanitize=thread)
endif()

option(MIXFIT_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
if(MIXFIT_WARNINGS_AS_ERRORS)
  target_compile_options(mixfit_compile_options INTERFACE -Werror)
endif()

# Hardening of optimised builds, as distributions build their packages.
if(NOT MIXFIT_SANITIZE)
  target_compile_options(mixfit_compile_options INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  target_link_options(mixfit_compile_options INTERFACE -Wl,-z,relro,-z,now)
endif()
