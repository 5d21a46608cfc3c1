# SPDX-License-Identifier: Apache-2.0
# Writes authfile.pc at install time, for the prefix installed to. A relative
# libdir or includedir lies under ${prefix}; an absolute one stays absolute,
# written as ${prefix}/... when it lies under the prefix anyway.
string(REGEX REPLACE "/+$" "" _root "${CMAKE_INSTALL_PREFIX}")
set(PC_PREFIX "${_root}")
if(PC_PREFIX STREQUAL "")
  set(PC_PREFIX /)
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  set(_path "${AUTHFILE_PC_${_dir}}")
  if(NOT IS_ABSOLUTE "${_path}")
    set(_path "\${prefix}/${_path}")
  elseif(NOT _root STREQUAL "")
    string(FIND "${_path}/" "${_root}/" _at)
    if(_at EQUAL 0)
      string(LENGTH "${_root}" _n)
      string(SUBSTRING "${_path}" ${_n} -1 _rest)
      set(_path "\${prefix}${_rest}")
    endif()
  endif()
  set(PC_${_dir} "${_path}")
endforeach()
configure_file("${AUTHFILE_PC_IN}" "${AUTHFILE_PC_OUT}" @ONLY)
