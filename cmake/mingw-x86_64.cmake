# Cross build for 64-bit Windows with MinGW-w64; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZRK_TRIPLET x86_64-w64-mingw32)
set(ZRK_BITS 64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
