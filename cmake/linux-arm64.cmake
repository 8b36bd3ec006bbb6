# Cross-compiles for Linux on 64-bit ARM (arm64) with Debian's cross compiler; programs of the
# build run under qemu-user. scripts/test-cross.sh arm64 installs what it needs.
set(ZRCCC_CROSS_TRIPLE aarch64-linux-gnu)
set(ZRCCC_CROSS_PROCESSOR aarch64)
set(ZRCCC_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
