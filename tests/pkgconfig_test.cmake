# SPDX-License-Identifier: Apache-2.0
# authfile.pc as the install writes it, for relative and absolute libdirs,
# read back through pkg-config.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P pkgconfig_test.cmake
find_program(PKG_CONFIG pkg-config REQUIRED)
set(PROJECT_VERSION 1.0.0)
set(AUTHFILE_PC_IN ${SOURCE_DIR}/src/authfile.pc.in)
# prefix | libdir | includedir | the libdir pkg-config must resolve | its include dir
set(cases
  "/usr|lib/x86_64-linux-gnu|include|/usr/lib/x86_64-linux-gnu|/usr/include"
  "/usr|/usr/lib/arm-linux-gnueabihf|/usr/include|/usr/lib/arm-linux-gnueabihf|/usr/include"
  "/opt/authfile|/usr/lib64|include|/usr/lib64|/opt/authfile/include"
  "/opt/authfile/|/opt/authfile/lib|include|/opt/authfile/lib|/opt/authfile/include"
  "/usr|/usr/libexec/../lib|include|/usr/libexec/../lib|/usr/include")
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 CMAKE_INSTALL_PREFIX)
  list(GET c 1 AUTHFILE_PC_LIBDIR)
  list(GET c 2 AUTHFILE_PC_INCLUDEDIR)
  list(GET c 3 want_libdir)
  list(GET c 4 want_includedir)
  file(REMOVE_RECURSE ${WORK_DIR})
  set(AUTHFILE_PC_OUT ${WORK_DIR}/authfile.pc)
  include(${SOURCE_DIR}/src/authfile-pc.cmake)
  # Nothing but authfile.pc on the search path: a consumer's SDK holds no
  # APR development files, and the library links APR privately.
  set(ENV{PKG_CONFIG_LIBDIR} ${WORK_DIR})
  set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} 1)
  set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
  foreach(query "--variable=libdir" "--variable=includedir" "--libs" "--cflags" "--static --libs")
    separate_arguments(args UNIX_COMMAND "${query}")
    execute_process(COMMAND ${PKG_CONFIG} ${args} authfile
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE " +$" "" out "${out}")
    set(${query} "${out}")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${c}: pkg-config ${query} failed: ${err}")
      set(failed 1)
    endif()
  endforeach()
  set(checks
    "--variable=libdir|${want_libdir}"
    "--variable=includedir|${want_includedir}"
    "--libs|-L${want_libdir} -lauthfile"
    "--cflags|-I${want_includedir}"
    "--static --libs|-L${want_libdir} -lauthfile")
  foreach(check IN LISTS checks)
    string(REPLACE "|" ";" check "${check}")
    list(GET check 0 query)
    list(GET check 1 want)
    if(NOT "${${query}}" STREQUAL "${want}")
      message(SEND_ERROR "prefix ${CMAKE_INSTALL_PREFIX}, libdir ${AUTHFILE_PC_LIBDIR}: "
              "pkg-config ${query} gives '${${query}}', not '${want}'")
      set(failed 1)
    else()
      message(STATUS "ok   prefix ${CMAKE_INSTALL_PREFIX}, libdir ${AUTHFILE_PC_LIBDIR}: ${query} ${want}")
    endif()
  endforeach()
endforeach()
