# SPDX-License-Identifier: Apache-2.0
# The file's real peers: Apache httpd with mod_auth_digest, lighttpd with
# mod_auth's htdigest backend and Node's http-auth, all driven by curl, and
# htdigest (Debian's apache2, lighttpd, apache2-utils and curl, and http-auth
# from npm in build-npm/ of the checkout; scripts/test installs them).
# Labelled "peers" so that a suite without them, such as a cross-built one,
# can leave these out with `ctest -LE peers`.
add_executable(peers_tests main.cc peers_test.cc process.cc)
target_link_libraries(peers_tests PRIVATE authfile sandbox)
target_compile_definitions(peers_tests PRIVATE
  AUTHFILE_HTTP_AUTH="${PROJECT_SOURCE_DIR}/build-npm/node_modules/http-auth")
gtest_discover_tests(peers_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS peers)
# The tool's lists, logged in with.
if(TARGET authfile_cli)
  target_compile_definitions(peers_tests PRIVATE AUTHFILE_CLI="$<TARGET_FILE:authfile_cli>")
  add_dependencies(peers_tests authfile_cli)
endif()
