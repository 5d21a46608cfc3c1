# The authfile command, run through its real binary in the sandbox. Needs
# nothing beyond the library and a pseudo-terminal, so it runs wherever the
# binary does.
if(TARGET authfile_cli)
  add_executable(cli_tests main.cc cli_test.cc process.cc)
  target_link_libraries(cli_tests PRIVATE sandbox)
  target_compile_definitions(cli_tests PRIVATE
    AUTHFILE_CLI="$<TARGET_FILE:authfile_cli>"
    AUTHFILE_VERSION="${PROJECT_VERSION}")
  add_dependencies(cli_tests authfile_cli)
  gtest_discover_tests(cli_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS cli)
endif()
