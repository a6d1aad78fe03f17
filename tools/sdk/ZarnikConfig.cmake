# ZarnikConfig.cmake - the ZRK driver for CMake projects.
#
#   find_package(Zarnik 2.1 REQUIRED)      # CMAKE_PREFIX_PATH or Zarnik_DIR: the SDK folder
#   target_link_libraries(host PRIVATE Zarnik::Zarnik)
#
# Zarnik::Zarnik is the driver of the consumer's bitness: Zarnik64.dll for
# a 64-bit build, Zarnik32.dll (stdcall exports) for a 32-bit one, with
# the include folder and the import library of the consumer's toolchain
# (libZarnikNN.a for MinGW, ZarnikNN.lib for MSVC and clang-cl).
# Zarnik_RUNTIME_DLL names the DLL to copy next to the host's .exe; the
# simulator's ftd2xx.dll of that bitness is Zarnik_SIMULATOR_DLL (for
# development machines only: FTDI's D2XX driver provides the real one).

#
# On Linux (x86-64 or aarch64) Zarnik::Zarnik is libzarnik.so (a host
# linked with it records its soname, libzarnik.so.2), and Zarnik_SIMULATOR_LIBRARY the simulator's
# libftd2xx.so: put its folder on LD_LIBRARY_PATH to run a host against
# simulated devices. This file finds them from where it lies, in the Linux
# SDK's tree (lib/cmake/Zarnik: lib/, include/, sim/) or installed
# (LIBDIR/cmake/Zarnik, LIBDIR being lib/ or lib/<triplet> below the
# prefix: LIBDIR/, the prefix's include/, LIBDIR/zrk-driver/sim/).

if(NOT WIN32)
  get_filename_component(_zarnik_libdir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
  set(_zarnik_so "${_zarnik_libdir}/libzarnik.so")
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT EXISTS "${_zarnik_so}")
    set(Zarnik_FOUND FALSE)
    set(Zarnik_NOT_FOUND_MESSAGE "the ZRK driver is built for Windows and for Linux; ${_zarnik_libdir} holds none for ${CMAKE_SYSTEM_NAME}")
    unset(_zarnik_so)
    unset(_zarnik_libdir)
    return()
  endif()
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(Zarnik_FOUND FALSE)
    set(Zarnik_NOT_FOUND_MESSAGE "libzarnik.so is 64-bit (x86-64, aarch64): this build is not, or no C or C++ language was enabled before find_package(Zarnik)")
    unset(_zarnik_so)
    unset(_zarnik_libdir)
    return()
  endif()
  # The header: in the SDK's include/ beside lib/, installed in the
  # prefix's include/ (one folder further up under lib/<triplet>).
  get_filename_component(_zarnik_include "${_zarnik_libdir}/../include" ABSOLUTE)
  if(NOT EXISTS "${_zarnik_include}/zarnik.h")
    get_filename_component(_zarnik_include "${_zarnik_libdir}/../../include" ABSOLUTE)
  endif()
  if(EXISTS "${_zarnik_libdir}/zrk-driver/sim/libftd2xx.so")
    set(Zarnik_SIMULATOR_LIBRARY "${_zarnik_libdir}/zrk-driver/sim/libftd2xx.so")
  else()
    get_filename_component(Zarnik_SIMULATOR_LIBRARY "${_zarnik_libdir}/../sim/libftd2xx.so" ABSOLUTE)
  endif()
  if(NOT TARGET Zarnik::Zarnik)
    add_library(Zarnik::Zarnik SHARED IMPORTED)
    set_target_properties(Zarnik::Zarnik PROPERTIES
      IMPORTED_LOCATION "${_zarnik_so}"
      INTERFACE_INCLUDE_DIRECTORIES "${_zarnik_include}")
  endif()
  set(Zarnik_RUNTIME_LIBRARY "${_zarnik_so}")
  set(Zarnik_INCLUDE_DIRS "${_zarnik_include}")
  set(Zarnik_LIBRARIES Zarnik::Zarnik)
  set(Zarnik_FOUND TRUE)
  unset(_zarnik_so)
  unset(_zarnik_libdir)
  unset(_zarnik_include)
  return()
endif()

get_filename_component(_zarnik_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_zarnik_arch x64)
  set(_zarnik_name Zarnik64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_zarnik_arch x86)
  set(_zarnik_name Zarnik32)
else()
  set(Zarnik_FOUND FALSE)
  set(Zarnik_NOT_FOUND_MESSAGE "no C or C++ language enabled before find_package(Zarnik): the bitness is unknown")
  return()
endif()

# MSVC and clang-cl read the MSVC-format import library; MinGW's linker
# the .a (it can read either, but the .a is what MinGW makes itself).
if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
  set(_zarnik_implib "${_zarnik_root}/${_zarnik_arch}/${_zarnik_name}.lib")
else()
  set(_zarnik_implib "${_zarnik_root}/${_zarnik_arch}/lib${_zarnik_name}.a")
endif()
set(_zarnik_dll "${_zarnik_root}/${_zarnik_arch}/${_zarnik_name}.dll")

foreach(_zarnik_file "${_zarnik_dll}" "${_zarnik_implib}" "${_zarnik_root}/include/zarnik.h")
  if(NOT EXISTS "${_zarnik_file}")
    set(Zarnik_FOUND FALSE)
    set(Zarnik_NOT_FOUND_MESSAGE "the SDK in ${_zarnik_root} lacks ${_zarnik_file}")
    return()
  endif()
endforeach()

if(NOT TARGET Zarnik::Zarnik)
  add_library(Zarnik::Zarnik SHARED IMPORTED)
  set_target_properties(Zarnik::Zarnik PROPERTIES
    IMPORTED_LOCATION "${_zarnik_dll}"
    IMPORTED_IMPLIB "${_zarnik_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_zarnik_root}/include")
endif()

set(Zarnik_RUNTIME_DLL "${_zarnik_dll}")
set(Zarnik_SIMULATOR_DLL "${_zarnik_root}/sim/${_zarnik_arch}/ftd2xx.dll")
set(Zarnik_INCLUDE_DIRS "${_zarnik_root}/include")
set(Zarnik_LIBRARIES Zarnik::Zarnik)
set(Zarnik_FOUND TRUE)

unset(_zarnik_root)
unset(_zarnik_arch)
unset(_zarnik_name)
unset(_zarnik_implib)
unset(_zarnik_dll)
unset(_zarnik_file)
