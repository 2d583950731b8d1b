# Debian package of the ostrel executable and its manual page.
#
#   cmake --build build/default --target package
#
# writes build/default/ostrel_<version>_<arch>.deb (amd64 on x86-64). The
# package carries whatever the install() rules install below the /usr prefix:
# the executable as /usr/bin/ostrel and, once a rule installs it, the manual
# page under /usr/share/man/man1.
#
# /usr/bin rather than /usr/sbin: changing the service needs root, but the
# status query and the help screens are useful to every user, and the same
# holds for systemctl, which Debian also ships in /usr/bin. The install rule of
# the executable already says "bin", so packaging needs no second rule.

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

find_program(OSTREL_DPKG dpkg)
if(OSTREL_DPKG)
  execute_process(COMMAND ${OSTREL_DPKG} --print-architecture
                  OUTPUT_VARIABLE OSTREL_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE OSTREL_DPKG_RESULT)
  if(NOT OSTREL_DPKG_RESULT EQUAL 0)
    unset(OSTREL_DEB_ARCH)
  endif()
endif()
if(NOT OSTREL_DEB_ARCH)
  # Only x86-64 is built for today; naming the architecture ourselves keeps
  # the package buildable on a machine without dpkg.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(OSTREL_DEB_ARCH amd64)
  else()
    set(OSTREL_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ostrel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "ostrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "register and control this program as a service of the init system")
set(CPACK_PACKAGE_DESCRIPTION
    "ostrel installs itself as a named background service of the machine's init\n"
    "system (systemd, Upstart, OpenRC or System V init) and starts, stops,\n"
    "restarts, queries and removes that service:\n"
    "ostrel --control install|uninstall|start|stop|restart|status [--name NAME].")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The RelWithDebInfo build carries debug sections that an installed tool does
# not need; stripping shrinks the static executable several times over.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME "ostrel")
set(CPACK_DEBIAN_FILE_NAME "ostrel_${PROJECT_VERSION}_${OSTREL_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${OSTREL_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ostrel maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# A static executable needs no shared library; dpkg-shlibdeps confirms it and,
# should OSTREL_STATIC be switched off, declares the libraries it then needs.
# The init systems' tools are not dependencies: the program drives whichever
# one the machine already runs.
find_program(OSTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OSTREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(NOT OSTREL_STATIC)
  message(WARNING "dpkg-shlibdeps not found: the Debian package of a dynamically linked ostrel will not declare its libraries")
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Files below /usr are owned by root with the usual modes whatever the umask
# and owner of the build tree.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian keeps manual pages gzip-compressed; the install rule puts the plain
# page in place, so compress it in the staging tree of the package only.
set(OSTREL_COMPRESS_MAN_SCRIPT "${CMAKE_BINARY_DIR}/CPackCompressManPages.cmake")
file(WRITE "${OSTREL_COMPRESS_MAN_SCRIPT}" [=[
file(GLOB _pages LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/usr/share/man/man*/*")
foreach(_page IN LISTS _pages)
  if(_page MATCHES "\\.gz$")
    continue()
  endif()
  # -n leaves name and time stamp out, so the package reproduces.
  execute_process(COMMAND gzip -9nf "${_page}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${_page} failed: ${_rc}")
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS "${OSTREL_COMPRESS_MAN_SCRIPT}")

set(CPACK_SOURCE_GENERATOR "")
include(CPack)
