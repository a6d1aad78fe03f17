# Cross build for 64-bit ARM Linux with Debian's GNU cross compiler
# (g++-aarch64-linux-gnu); ctest runs the programs under qemu-user, with
# the target's libraries from the cross compiler's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZRK_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZRK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZRK_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ZRK_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${ZRK_TRIPLET})
