# SPDX-License-Identifier: Apache-2.0
# The authfile command, run through its real binary in the sandbox. Needs
# nothing beyond the library and a pseudo-terminal, so it runs wherever the
# binary does.
if(TARGET authfile_cli)
  add_executable(cli_tests main.cc cli_test.cc cli_tty_test.cc process.cc)
  target_link_libraries(cli_tests PRIVATE sandbox)
  # Cross-built, the tool runs under the emulator: the tests run a wrapper
  # that starts it so, since the kernel here cannot exec it by itself.
  set(cli_program $<TARGET_FILE:authfile_cli>)
  set(emulator "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(cli_program ${CMAKE_CURRENT_BINARY_DIR}/authfile-emulated)
    file(GENERATE OUTPUT ${cli_program}
      CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:authfile_cli> \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
  endif()
  target_compile_definitions(cli_tests PRIVATE
    AUTHFILE_CLI="${cli_program}"
    AUTHFILE_CLI_BINARY="$<TARGET_FILE:authfile_cli>"
    AUTHFILE_LIBRARY_DIR="$<TARGET_FILE_DIR:authfile>"
    AUTHFILE_EMULATOR="${emulator}"
    AUTHFILE_VERSION="${PROJECT_VERSION}"
    AUTHFILE_EXAMPLE_CONF="${PROJECT_SOURCE_DIR}/etc/authfile.conf"
    AUTHFILE_INSTALLED_EXAMPLE="${AUTHFILE_INSTALLED_EXAMPLE}")
  add_dependencies(cli_tests authfile_cli)
  # The stat family of a 32-bit build without 64-bit time, preloaded into
  # the native tool (a cross-built one runs under the emulator, which the
  # preload would reach instead).
  set(time32_preload "")
  if(NOT CMAKE_CROSSCOMPILING)
    add_library(cli_time32_preload SHARED cli_time32_preload.cc)
    target_compile_options(cli_time32_preload PRIVATE -fno-exceptions -fno-rtti)
    target_link_libraries(cli_time32_preload PRIVATE dl)
    add_dependencies(cli_tests cli_time32_preload)
    set(time32_preload $<TARGET_FILE:cli_time32_preload>)
  endif()
  target_compile_definitions(cli_tests PRIVATE AUTHFILE_TIME32_PRELOAD="${time32_preload}")
  gtest_discover_tests(cli_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS cli)
endif()
