# What the Linux cross toolchains share; each target's file sets ZRCCC_CROSS_TRIPLE (the GNU
# triple of Debian's cross compiler), ZRCCC_CROSS_PROCESSOR and ZRCCC_CROSS_QEMU (the qemu-user
# program for that processor), then includes this file.
#
# Programs of the build run under qemu-user, which finds the target's C and C++ runtimes in
# Debian's cross folder (/usr/<triple>), so no binfmt registration is needed. Tests that run a
# program take the emulator from CMAKE_CROSSCOMPILING_EMULATOR; ctest sets ZRCCC_UNDER_EMULATION
# for every test of such a build, so a test that the emulator cannot run faithfully can say so.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZRCCC_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${ZRCCC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZRCCC_CROSS_TRIPLE}-g++)

set(CMAKE_CROSSCOMPILING_EMULATOR ${ZRCCC_CROSS_QEMU} -L /usr/${ZRCCC_CROSS_TRIPLE})

# The target's libraries come from Debian's cross folder only; architecture-independent
# packages (CLI11's CMake files, header-only) from the host's /usr as well.
set(CMAKE_FIND_ROOT_PATH /usr/${ZRCCC_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZRCCC_CROSS_TRIPLE})
