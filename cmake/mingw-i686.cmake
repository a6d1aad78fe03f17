# Cross build for 32-bit Windows with MinGW-w64; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZRK_TRIPLET i686-w64-mingw32)
set(ZRK_BITS 32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
