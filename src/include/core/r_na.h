// R's missing double, NA_real_, is a NaN whose low 32-bit word is 1954; any
// other NaN is an ordinary number to the computations that say "NA".
#ifndef SORVANE_R_NA_H
#define SORVANE_R_NA_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace sorvane {

// The test of R_IsNA, inlined: R_IsNA is a call into R's library, and the
// filters make two such tests per window cell.
inline bool is_r_na(double x) {
  if (!std::isnan(x)) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<std::uint32_t>(bits) == 1954u;
}

}  // namespace sorvane

#endif
