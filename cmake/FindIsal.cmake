# Finds ISA-L, the storage library whose erasure codes and CRCs vok uses, and makes the
# imported target isal::isal (headers as <isa-l/erasure_code.h>, <isa-l/crc.h>).
#   Linux and other native builds: Debian's libisal-dev, through pkg-config (libisal), else
#   by name in the usual folders; the shared library is linked.
#   Windows (a mingw-w64 cross build): the static library that scripts/build_isal_windows.sh
#   builds from Debian's source package, in VOK_ISAL_ROOT (lib/libisal.a, include/isa-l/).
# Sets Isal_FOUND, Isal_VERSION (when known), Isal_INCLUDE_DIR and Isal_LIBRARY.

if(WIN32)
  if(VOK_MINGW_TARGET)
    set(vok_isal_host ${VOK_MINGW_TARGET})
  else()
    set(vok_isal_host ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
  endif()
  set(VOK_ISAL_ROOT /var/cache/vok/isal/${vok_isal_host} CACHE PATH
      "ISA-L built for Windows (scripts/build_isal_windows.sh): holds lib/libisal.a and include/isa-l/")
  # The cache folder lies outside the toolchain's root, which the cross build searches only.
  find_path(Isal_INCLUDE_DIR isa-l/erasure_code.h PATHS ${VOK_ISAL_ROOT}/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(Isal_LIBRARY NAMES libisal.a PATHS ${VOK_ISAL_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(EXISTS ${VOK_ISAL_ROOT}/lib/pkgconfig/libisal.pc)
    file(STRINGS ${VOK_ISAL_ROOT}/lib/pkgconfig/libisal.pc vok_isal_version_line REGEX "^Version: ")
    string(REGEX REPLACE "^Version: *" "" Isal_VERSION "${vok_isal_version_line}")
  endif()
  set(vok_isal_library_type STATIC)
  set(vok_isal_hint "run scripts/install_needs.sh windows (as root), or set VOK_ISAL_ROOT")
else()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(PC_ISAL QUIET libisal)
  endif()
  find_path(Isal_INCLUDE_DIR isa-l/erasure_code.h HINTS ${PC_ISAL_INCLUDE_DIRS})
  find_library(Isal_LIBRARY NAMES isal HINTS ${PC_ISAL_LIBRARY_DIRS})
  set(Isal_VERSION ${PC_ISAL_VERSION})
  set(vok_isal_library_type UNKNOWN)
  set(vok_isal_hint "install Debian's libisal-dev (scripts/install_needs.sh build)")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Isal REQUIRED_VARS Isal_LIBRARY Isal_INCLUDE_DIR VERSION_VAR Isal_VERSION
                                  REASON_FAILURE_MESSAGE "${vok_isal_hint}")
mark_as_advanced(Isal_INCLUDE_DIR Isal_LIBRARY)

if(Isal_FOUND AND NOT TARGET isal::isal)
  add_library(isal::isal ${vok_isal_library_type} IMPORTED)
  # An imported target's headers count as the system's: ISA-L's are not held to this
  # project's warnings.
  set_target_properties(isal::isal PROPERTIES IMPORTED_LOCATION ${Isal_LIBRARY}
                                              INTERFACE_INCLUDE_DIRECTORIES ${Isal_INCLUDE_DIR})
endif()
