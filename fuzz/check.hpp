// What every fuzz target asserts with: a property that does not hold ends
// the run at once, so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstdlib>

namespace ostrel::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace ostrel::fuzz
