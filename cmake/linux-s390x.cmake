# Cross-compiles for Linux on IBM Z, big-endian (s390x) with Debian's cross compiler; programs of the
# build run under qemu-user. scripts/test-cross.sh s390x installs what it needs.
set(ZRCCC_CROSS_TRIPLE s390x-linux-gnu)
set(ZRCCC_CROSS_PROCESSOR s390x)
set(ZRCCC_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
