// FEN_ASSERT: the CPU engine's assertion, which no build flag can switch off.
// A failure prints the standard diagnostic (file, line, function, expression)
// and aborts; every text comes from the compiler (the expression as written,
// the file, the function's full signature), so none can go stale.
// __assert_fail is declared here as well because <assert.h> hides it when
// NDEBUG is set.
#pragma once

#include <cassert>

extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));
#define FEN_ASSERT(expr) \
  ((expr) ? void(0) : __assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))
