# What the Windows toolchains share: mingw-w64, the POSIX-threads flavour, which the C++
# standard library's threads and mutexes need. Test programs run through wine; the project
# sets the emulator's arguments (see CMakeLists.txt). Each target's file sets
# ZRCCC_MINGW_TRIPLE and ZRCCC_MINGW_PROCESSOR, then includes this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZRCCC_MINGW_PROCESSOR})

set(CMAKE_C_COMPILER ${ZRCCC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZRCCC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZRCCC_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZRCCC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also where CMAKE_PREFIX_PATH points, as a Windows package installed elsewhere is.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Programs carry the C++ runtime and threads library inside, so that they need no DLL of the
# toolchain at run time: only zrccc.dll where they use it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
