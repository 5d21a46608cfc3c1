# SPDX-License-Identifier: Apache-2.0
# The library as an earlier commit of this repository built it, for the
# upgrade test: COMMIT's tree from the repository's own history (git
# archive), configured with this build's compilers or toolchain file and
# built, the library alone, in WORK_DIR/build. Built again only when the
# commit differs from the one last extracted there.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCOMMIT=... [-DTOOLCHAIN=... -DSYSROOT=...]
#         [-DC_COMPILER=... -DCXX_COMPILER=...] -P upgrade_build.cmake
#
# A tree that is no git checkout (a source package, an exported tarball, a
# copy without .git), or whose repository git cannot read where it runs,
# has no history to build from: the test is skipped, with the reason
# ("-- upgrade: skipped: ..."). A checkout that lacks the commit (a shallow
# clone) fails, saying how to fetch it: the test must not vanish from a run
# that could have had it.
macro(skip reason)
  message(STATUS "upgrade: skipped: ${reason}")
  return()
endmacro()

find_program(GIT git)
if(NOT GIT)
  skip("git is not installed, and the library of ${COMMIT} is built from this repository's history")
endif()
if(NOT EXISTS ${SOURCE_DIR}/.git)
  skip("${SOURCE_DIR} is no git checkout (a source package or an exported tree): no history to build ${COMMIT} from")
endif()
# A checkout whose repository git cannot read here: a worktree's .git file
# names a repository outside a chroot the tree is seen in.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --git-dir OUTPUT_QUIET
                ERROR_VARIABLE err ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  skip("git cannot read the repository of ${SOURCE_DIR} here (${err}): no history to build ${COMMIT} from")
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify --quiet ${COMMIT}^{commit}
                OUTPUT_VARIABLE full OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --is-shallow-repository
                  OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(shallow STREQUAL "true")
    message(FATAL_ERROR "${COMMIT} is not in this clone, which is shallow: "
            "'git fetch --unshallow' brings the history the upgrade test builds the earlier library from")
  endif()
  message(FATAL_ERROR "${COMMIT} is not in the history of ${SOURCE_DIR}: ${err}")
endif()

set(src ${WORK_DIR}/src)
set(extracted "")
if(EXISTS ${src}/.commit)
  file(READ ${src}/.commit extracted)
endif()
if(NOT extracted STREQUAL full OR NOT EXISTS ${WORK_DIR}/build/CMakeCache.txt)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${src})
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} archive --format=tar -o ${WORK_DIR}/src.tar ${full}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(ARCHIVE_EXTRACT INPUT ${WORK_DIR}/src.tar DESTINATION ${src})
  file(REMOVE ${WORK_DIR}/src.tar)
  file(WRITE ${src}/.commit ${full})
  set(args -S ${src} -B ${WORK_DIR}/build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF)
  if(TOOLCHAIN)
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DAUTHFILE_ARMHF_SYSROOT=${SYSROOT})
  else()
    list(APPEND args -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring ${COMMIT} failed:\n${out}\n${err}")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --target authfile --parallel 4
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building ${COMMIT}'s library failed:\n${out}\n${err}")
endif()
message(STATUS "ok   ${COMMIT} (${full}) built: ${WORK_DIR}/build/lib/libauthfile.so.1")
