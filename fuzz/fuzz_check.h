#pragma once
/// Checks inside fuzz targets: a failed check prints where and aborts, which libFuzzer
/// reports as a finding and the corpus replay test as a crash. Active in every build type.

#include <cstdio>
#include <cstdlib>

#define ZRCCC_FUZZ_CHECK(cond)                                                      \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
