# SPDX-License-Identifier: Apache-2.0
# Finds the device platform's factory-data library, libunitinfo.so.2, and
# its header unitinfo.h, for -DAUTHFILE_UNITINFO=system. Looks where CMake
# looks for any library (CMAKE_PREFIX_PATH, the toolchain's
# CMAKE_FIND_ROOT_PATH or CMAKE_SYSROOT, the system directories), helped by
# a unitinfo.pc if the platform has one. Unitinfo_LIBRARY and
# Unitinfo_INCLUDE_DIR may be given by hand.
#
# Defines Unitinfo_FOUND and the imported target Unitinfo::unitinfo.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_UNITINFO QUIET unitinfo)
endif()

find_path(Unitinfo_INCLUDE_DIR unitinfo.h HINTS ${PC_UNITINFO_INCLUDE_DIRS})
# A device's runtime may carry only the versioned name, without the
# development link libunitinfo.so.
find_library(Unitinfo_LIBRARY NAMES unitinfo libunitinfo.so.2 HINTS ${PC_UNITINFO_LIBRARY_DIRS})
mark_as_advanced(Unitinfo_INCLUDE_DIR Unitinfo_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Unitinfo REQUIRED_VARS Unitinfo_LIBRARY Unitinfo_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "the platform's libunitinfo.so.2 and unitinfo.h: name the sysroot or prefix \
holding them (CMAKE_FIND_ROOT_PATH, CMAKE_PREFIX_PATH), or, for a try without a platform, install \
the stand-in there first (its components standin and standin-dev, see docs/packaging.md)")

if(Unitinfo_FOUND AND NOT TARGET Unitinfo::unitinfo)
  add_library(Unitinfo::unitinfo UNKNOWN IMPORTED)
  set_target_properties(Unitinfo::unitinfo PROPERTIES
    IMPORTED_LOCATION ${Unitinfo_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${Unitinfo_INCLUDE_DIR})
endif()
