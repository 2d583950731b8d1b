// Build texts left unset, as a build that fixes neither gives them; linked
// into a test copy of the program so its output is byte-for-byte stable.
#include "common/buildinfo.hpp"

namespace ostrel {
const char* const BuildVersion = "";
const char* const BuildDate = "";
}  // namespace ostrel
