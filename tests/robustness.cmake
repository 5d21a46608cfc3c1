# Robustness suites: failing system calls, killed updates, many callers at
# once and hostile input. Included from tests/CMakeLists.txt.

# Every system call of an update failed in turn, through a preloaded library.
# A sanitizer runtime must come first among the preloaded objects, so the
# suite runs in the plain build only.
if(NOT AUTHFILE_SANITIZE)
  add_library(faultinject SHARED faultinject/faultinject.c)
  target_compile_options(faultinject PRIVATE -U_FORTIFY_SOURCE)
  target_link_libraries(faultinject PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(faultinject PROPERTIES C_VISIBILITY_PRESET default)

  add_executable(fault_tests main.cc faults_test.cc)
  target_include_directories(fault_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/faultinject)
  target_link_libraries(fault_tests PRIVATE authfile_internal sandbox ${CMAKE_DL_LIBS})
  add_dependencies(fault_tests faultinject)
  gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 ENVIRONMENT "LD_PRELOAD=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libfaultinject.so")
endif()
