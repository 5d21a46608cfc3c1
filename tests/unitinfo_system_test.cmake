# SPDX-License-Identifier: Apache-2.0
# -DAUTHFILE_UNITINFO=system: the project built against a factory-data
# library found the usual CMake way, here the stand-in installed from this
# build into a prefix of its own (standin and standin-dev components), as a
# platform's would be in its sysroot.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... [-DTOOLCHAIN=...] -P unitinfo_system_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
foreach(component standin standin-dev)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/platform
                  --component ${component} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(args -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DAUTHFILE_UNITINFO=system -DBUILD_TESTING=OFF
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/platform)
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${WORK_DIR}/platform)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}\n${err}")
endif()
file(STRINGS ${WORK_DIR}/build/CMakeCache.txt found REGEX "^Unitinfo_(LIBRARY|INCLUDE_DIR):")
foreach(line IN LISTS found)
  if(NOT line MATCHES "=${WORK_DIR}/platform/")
    message(FATAL_ERROR "not found in the platform's prefix: ${line}")
  endif()
  message(STATUS "ok   ${line}")
endforeach()
list(LENGTH found n)
if(NOT n EQUAL 2)
  message(FATAL_ERROR "FindUnitinfo left ${found}")
endif()
if(EXISTS ${WORK_DIR}/build/lib/libunitinfo.so.2)
  message(FATAL_ERROR "the stand-in was built although the system's was chosen")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --target authfile authfile_cli
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}\n${err}")
endif()
find_program(READELF NAMES readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${WORK_DIR}/build/lib/libauthfile.so.1 OUTPUT_VARIABLE dyn
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT dyn MATCHES "NEEDED[^\n]*\\[libunitinfo\\.so\\.2\\]")
  message(FATAL_ERROR "libauthfile.so.1 does not need libunitinfo.so.2:\n${dyn}")
endif()
message(STATUS "ok   libauthfile.so.1 built against ${WORK_DIR}/platform, NEEDED libunitinfo.so.2")
