# SPDX-License-Identifier: Apache-2.0
# A package upgrade under running daemons: the library as an earlier commit
# of this tree built it (e335f80, before the lock files' descriptors were
# kept between calls and before the rules for foreign lock files) and this
# build's, in two processes at once (tests/upgrade_test.cc). The earlier
# library is built from the repository's own history when the tests run,
# with this build's compilers or toolchain (tests/upgrade_build.cmake); in a
# tree without that history the build and the test report themselves
# skipped. Not under the sanitizers: the shipped builds are the question.
# Included from tests/CMakeLists.txt.
if(AUTHFILE_SANITIZE OR (CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR))
  return()
endif()
set(upgrade_commit e335f80)
set(upgrade_dir ${CMAKE_CURRENT_BINARY_DIR}/upgrade-${upgrade_commit})
set(upgrade_args -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${upgrade_dir}
    -DCOMMIT=${upgrade_commit})
if(CMAKE_CROSSCOMPILING)
  list(APPEND upgrade_args -DTOOLCHAIN=${AUTHFILE_TOOLCHAIN_FILE} -DSYSROOT=${AUTHFILE_ARMHF_SYSROOT})
else()
  list(APPEND upgrade_args -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER})
endif()
add_test(NAME upgrade_build_${upgrade_commit} COMMAND ${CMAKE_COMMAND} ${upgrade_args}
  -P ${CMAKE_CURRENT_SOURCE_DIR}/upgrade_build.cmake)
set_tests_properties(upgrade_build_${upgrade_commit} PROPERTIES LABELS upgrade TIMEOUT 600
  FIXTURES_SETUP upgrade_earlier SKIP_REGULAR_EXPRESSION "-- upgrade: skipped: ")

add_executable(upgrade_worker hosts/upgrade_worker.c)
target_link_libraries(upgrade_worker PRIVATE ${CMAKE_DL_LIBS})
add_executable(upgrade_tests main.cc upgrade_test.cc process.cc)
target_link_libraries(upgrade_tests PRIVATE sandbox)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " upgrade_emulator)
target_compile_definitions(upgrade_tests PRIVATE
  EARLIER_COMMIT="${upgrade_commit}"
  EARLIER_LIBRARY="${upgrade_dir}/build/lib/libauthfile.so.1"
  CURRENT_LIBRARY="$<TARGET_FILE:authfile>"
  UPGRADE_WORKER="$<TARGET_FILE:upgrade_worker>"
  UPGRADE_EMULATOR="${upgrade_emulator}")
add_dependencies(upgrade_tests upgrade_worker authfile)
gtest_discover_tests(upgrade_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 LABELS upgrade FIXTURES_REQUIRED upgrade_earlier)
