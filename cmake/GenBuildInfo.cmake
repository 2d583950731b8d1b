# Script mode: computes the build texts and writes them into OUTPUT.
set(version "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(version "")
  endif()
endif()
if(DEFINED ENV{OSTREL_BUILD_VERSION})
  set(version "$ENV{OSTREL_BUILD_VERSION}")
endif()
# string(TIMESTAMP) honours SOURCE_DATE_EPOCH by itself.
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(content "// Generated at build time; do not edit.
#include \"common/buildinfo.hpp\"
namespace ostrel {
const char* const BuildVersion = \"${version}\";
const char* const BuildDate = \"${date}\";
}  // namespace ostrel
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
