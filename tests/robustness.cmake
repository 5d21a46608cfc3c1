# SPDX-License-Identifier: Apache-2.0
# Robustness suites: failing system calls, killed updates, many callers at
# once and hostile input. Included from tests/CMakeLists.txt.

# Killed updates and hostile caller input.
add_executable(robustness_tests main.cc crash_test.cc hostile_test.cc)
target_link_libraries(robustness_tests PRIVATE authfile_internal sandbox)
gtest_discover_tests(robustness_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# Many processes and threads at once; also the ThreadSanitizer stage's suite.
add_executable(load_tests main.cc load_test.cc)
target_link_libraries(load_tests PRIVATE authfile_internal sandbox)
gtest_discover_tests(load_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS threads)

# The thread and process cases of the main suite join that label in the
# ThreadSanitizer build, which runs only what carries it.
if(AUTHFILE_SANITIZE MATCHES "thread")
  gtest_discover_tests(authfile_tests TEST_PREFIX "threads."
    TEST_FILTER "Context.Serialises*:Users.ManyThreads*"
    DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS threads)
endif()

# Every system call of an update failed in turn, through a preloaded library.
# A sanitizer runtime must come first among the preloaded objects, so the
# suite runs in the plain build only.
if(NOT AUTHFILE_SANITIZE)
  add_library(faultinject SHARED faultinject/faultinject.c)
  # It stands in for libc's symbols by their own names, open and open64 side
  # by side: built without the redirections of 64-bit offsets and time.
  target_compile_options(faultinject PRIVATE -U_FORTIFY_SOURCE -U_FILE_OFFSET_BITS -U_TIME_BITS)
  target_link_libraries(faultinject PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(faultinject PROPERTIES C_VISIBILITY_PRESET default)

  add_executable(fault_tests main.cc faults_test.cc coarse_fs.cc process.cc)
  target_include_directories(fault_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/faultinject)
  target_link_libraries(fault_tests PRIVATE authfile_internal sandbox ${CMAKE_DL_LIBS})
  add_dependencies(fault_tests faultinject)
  gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 ENVIRONMENT "LD_PRELOAD=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libfaultinject.so")
endif()

# libFuzzer targets, in a clang build of their own (see fuzz/CMakeLists.txt).
if(AUTHFILE_FUZZ)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
