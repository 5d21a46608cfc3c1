# SPDX-License-Identifier: Apache-2.0
# The file's real peers: Apache httpd with mod_auth_digest and lighttpd with
# mod_auth's htdigest backend, both driven by curl, and htdigest (Debian's
# apache2, lighttpd, apache2-utils and curl; scripts/test installs them). Labelled "peers" so that a suite without them, such as a
# cross-built one, can leave these out with `ctest -LE peers`.
add_executable(peers_tests main.cc peers_test.cc process.cc)
target_link_libraries(peers_tests PRIVATE authfile sandbox)
gtest_discover_tests(peers_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS peers)
