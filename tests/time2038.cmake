# SPDX-License-Identifier: Apache-2.0
# Times past 2038 on every file the library and the tool look at, and on the
# process's clock (moved by a preloaded library, tests/lateclock, for the
# program alone), for the library, the tool and device programs built with
# and without 64-bit time.
if(TARGET authfile_cli AND NOT AUTHFILE_SANITIZE)
  # Both stand in for libc's symbols by their own names, or are built as a
  # caller that never heard of 64-bit time: without the redirections.
  set(time_default_flags -U_FILE_OFFSET_BITS -U_TIME_BITS)
  add_library(lateclock SHARED lateclock/lateclock.c)
  target_compile_options(lateclock PRIVATE ${time_default_flags})
  target_link_libraries(lateclock PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(lateclock PROPERTIES C_VISIBILITY_PRESET default)

  add_executable(time64_host hosts/time_host.c)
  target_link_libraries(time64_host PRIVATE authfile)
  add_executable(time32_host hosts/time_host.c)
  target_compile_options(time32_host PRIVATE ${time_default_flags})
  target_link_libraries(time32_host PRIVATE authfile)

  # The tool with its own C code built so too (the library's reading of
  # the file, state.cc, built as the library is): what it looks at by
  # itself, for a dry run, must not fail where the library would not.
  get_target_property(cli_sources authfile_cli SOURCES)
  list(TRANSFORM cli_sources PREPEND ${PROJECT_SOURCE_DIR}/cli/)
  get_target_property(cli_definitions authfile_cli COMPILE_DEFINITIONS)
  add_executable(time32_cli ${cli_sources})
  set_target_properties(time32_cli PROPERTIES C_STANDARD 11 LINKER_LANGUAGE C)
  target_compile_definitions(time32_cli PRIVATE ${cli_definitions})
  target_compile_options(time32_cli PRIVATE $<$<COMPILE_LANGUAGE:C>:${time_default_flags}>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_link_libraries(time32_cli PRIVATE authfile authfile_reading)

  add_executable(time2038_tests main.cc time2038_test.cc process.cc)
  target_link_libraries(time2038_tests PRIVATE authfile sandbox)
  # APR's header only, for its apr_off_t.
  target_include_directories(time2038_tests PRIVATE ${APR_INCLUDE_DIRS})
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " time_emulator)
  target_compile_definitions(time2038_tests PRIVATE
    AUTHFILE_CLI_BINARY="$<TARGET_FILE:authfile_cli>"
    TIME64_HOST="$<TARGET_FILE:time64_host>"
    TIME32_HOST="$<TARGET_FILE:time32_host>"
    TIME32_CLI_BINARY="$<TARGET_FILE:time32_cli>"
    LATECLOCK_LIBRARY="$<TARGET_FILE:lateclock>"
    TIME_EMULATOR="${time_emulator}")
  add_dependencies(time2038_tests authfile_cli time32_cli time64_host time32_host lateclock)
  gtest_discover_tests(time2038_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS time)
endif()
