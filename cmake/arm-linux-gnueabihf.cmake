# SPDX-License-Identifier: Apache-2.0
# Cross build for the device: 32-bit Arm Linux, hard-float ABI (Debian's
# armhf), with Debian's crossbuild-essential-armhf. Programs built here,
# the tests among them, run under qemu-user.
#
#   scripts/armhf-sysroot build-armhf-sysroot
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# scripts/test --arch armhf does both, and installs what they need.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes that passing some structures by value changed in GCC 7.1: an ABI
# remark about the test code's std::map iterators, for a toolchain that
# builds everything here alike.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# "-L /" makes qemu load the program's interpreter from /lib, the multiarch
# libc6:armhf loader that matches the libc6:armhf the programs run with.
# The cross toolchain's own loader (/usr/arm-linux-gnueabihf/lib) is not the
# same build and crashes emulated programs when they fork or start threads.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)

# APR's armhf headers and pkg-config files are unpacked into a sysroot of the
# build's own (scripts/armhf-sysroot): the armhf -dev packages cannot be
# installed beside the native ones. Everything else the build takes for armhf
# (libc, libstdc++, GoogleTest, the APR runtime) is installed as multiarch
# packages, where the cross compiler and CMake look by themselves.
# Given with -DAUTHFILE_ARMHF_SYSROOT=DIR or in the environment; by default
# the checkout's build-armhf-sysroot. CMake reads this file again in each
# try_compile project (the compiler checks), where the cache given on the
# command line is not seen: the environment carries the choice there.
get_filename_component(_authfile_source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(_authfile_sysroot ${_authfile_source}/build-armhf-sysroot)
if(DEFINED ENV{AUTHFILE_ARMHF_SYSROOT})
  set(_authfile_sysroot $ENV{AUTHFILE_ARMHF_SYSROOT})
endif()
set(AUTHFILE_ARMHF_SYSROOT ${_authfile_sysroot} CACHE PATH
    "Sysroot holding the unpacked libapr1-dev:armhf and libaprutil1-dev:armhf")
set(ENV{AUTHFILE_ARMHF_SYSROOT} ${AUTHFILE_ARMHF_SYSROOT})
if(NOT EXISTS ${AUTHFILE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig/apr-1.pc)
  message(FATAL_ERROR "No armhf APR in ${AUTHFILE_ARMHF_SYSROOT}: "
          "run scripts/armhf-sysroot ${AUTHFILE_ARMHF_SYSROOT} first")
endif()

# pkg-config looks at the sysroot's .pc files only and prefixes the -I and
# -L paths they name (/usr/include/apr-1.0) with the sysroot. Set for this
# configure run only: the native build never sees it.
set(ENV{PKG_CONFIG_LIBDIR} ${AUTHFILE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${AUTHFILE_ARMHF_SYSROOT})
unset(ENV{PKG_CONFIG_PATH})
