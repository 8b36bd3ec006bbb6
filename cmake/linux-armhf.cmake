# Cross-compiles for Linux on 32-bit ARM (hard-float) (armhf) with Debian's cross compiler; programs of the
# build run under qemu-user. scripts/test-cross.sh armhf installs what it needs.
set(ZRCCC_CROSS_TRIPLE arm-linux-gnueabihf)
set(ZRCCC_CROSS_PROCESSOR arm)
set(ZRCCC_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
