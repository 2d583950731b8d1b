#pragma once
// Texts fixed when the executable is built; empty when unknown.

namespace ostrel {
extern const char* const BuildVersion;
extern const char* const BuildDate;
}  // namespace ostrel
