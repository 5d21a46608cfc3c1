# SPDX-License-Identifier: Apache-2.0
# What each install component puts where, under a prefix of its own, and
# that a plain install holds the stand-in only when the build was told to
# install it (INSTALL_STANDIN, the option AUTHFILE_INSTALL_UNITINFO):
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=... -DSTANDIN=0|1 -DINSTALL_STANDIN=OFF|ON
#         -P components_test.cmake
set(runtime
  "${LIBDIR}/libauthfile.so.1" "${LIBDIR}/libauthfile.so.1.0.0")
set(development
  "${LIBDIR}/libauthfile.so" include/authfile.h "${LIBDIR}/pkgconfig/authfile.pc"
  "${LIBDIR}/cmake/authfile/authfileConfig.cmake"
  "${LIBDIR}/cmake/authfile/authfileConfigVersion.cmake"
  "${LIBDIR}/cmake/authfile/authfileTargets.cmake"
  "${LIBDIR}/cmake/authfile/authfileTargets-@CONFIG@.cmake"
  share/man/man3/digest_realm_get.3 share/man/man3/digest_user_set.3
  share/man/man3/digest_user_delete.3 share/man/man3/digest_user_init.3
  share/man/man3/digest_user_set_list.3 share/man/man3/digest_user_delete_list.3)
set(tool sbin/authfile share/man/man8/authfile.8 share/man/man5/authfile.conf.5
  share/doc/authfile/examples/authfile.conf)
set(standin "${LIBDIR}/libunitinfo.so.2" "${LIBDIR}/libunitinfo.so.2.0.0")
set(standin-dev "${LIBDIR}/libunitinfo.so" include/unitinfo.h)
set(components runtime development tool)
if(STANDIN)
  list(APPEND components standin standin-dev)
endif()

file(STRINGS ${BUILD_DIR}/CMakeCache.txt config REGEX "^CMAKE_BUILD_TYPE:")
string(REGEX REPLACE "^[^=]*=" "" config "${config}")
string(TOLOWER "${config}" config)
set(all "")
foreach(component IN LISTS components)
  set(prefix ${WORK_DIR}/${component})
  file(REMOVE_RECURSE ${prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                  --component ${component} OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed")
  endif()
  file(GLOB_RECURSE got RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
  string(REPLACE "@CONFIG@" "${config}" want "${${component}}")
  list(SORT got)
  list(SORT want)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "component ${component} installs\n  ${got}\nnot\n  ${want}")
  else()
    message(STATUS "ok   ${component}: ${got}")
  endif()
  if(NOT component MATCHES "^standin" OR INSTALL_STANDIN)
    list(APPEND all ${got})
  endif()
endforeach()

# Together they are the whole install: nothing outside a component, and
# of the stand-in nothing unless asked for.
set(prefix ${WORK_DIR}/all)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} OUTPUT_QUIET)
file(GLOB_RECURSE everything RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
list(SORT everything)
list(SORT all)
if(NOT everything STREQUAL all)
  message(SEND_ERROR "the whole install\n  ${everything}\nis not the components'\n  ${all}")
endif()
