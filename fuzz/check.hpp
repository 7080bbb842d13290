// A check that stops the run, so that a broken property counts as a crash
// for libFuzzer and fails the replay under CTest, in every build type.
#ifndef PICMETA_FUZZ_CHECK_HPP
#define PICMETA_FUZZ_CHECK_HPP

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif
