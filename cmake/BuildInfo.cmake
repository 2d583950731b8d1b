# Generates buildinfo.cpp on every build; the file is only rewritten when its
# content changes, so an unchanged checkout does not relink.
set(OSTREL_BUILDINFO_CPP ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp)
add_custom_target(ostrel_buildinfo_gen
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${OSTREL_BUILDINFO_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/GenBuildInfo.cmake
  BYPRODUCTS ${OSTREL_BUILDINFO_CPP}
  COMMENT "Fixing build version and date"
  VERBATIM)

# Only the shipped executable links the build texts, so a new date relinks
# nothing else.
add_library(ostrel_buildinfo STATIC ${OSTREL_BUILDINFO_CPP})
add_dependencies(ostrel_buildinfo ostrel_buildinfo_gen)
target_include_directories(ostrel_buildinfo PRIVATE ${CMAKE_SOURCE_DIR})
