# Cross-compiles for 32-bit Windows (i686) with mingw-w64; tests run under 32-bit wine
# (Debian's wine32). scripts/test-windows.sh i686 installs what it needs.
set(ZRCCC_MINGW_TRIPLE i686-w64-mingw32)
set(ZRCCC_MINGW_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
