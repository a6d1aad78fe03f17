# libzarnik.so: the exports of zarnik.def with the C calling convention,
# nothing else visible (-fvisibility=hidden, and a version script that
# makes every other symbol local, those of the static C++ runtime too).
# No dependency beyond the system's C, thread and loader libraries: the
# C++ runtime is linked in, and D2XX is loaded at run time.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/zarnik.def zrk_def_lines REGEX "^[ \t]+\"?[A-Z]+@[0-9]+")
set(zrk_exports "")
foreach(line IN LISTS zrk_def_lines)
  string(REGEX REPLACE "^[ \t]+\"?([A-Z]+)@.*" "\\1" name "${line}")
  string(APPEND zrk_exports "    ${name};\n")
endforeach()
set(ZRK_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/libzarnik.map CACHE INTERNAL "")
file(WRITE ${ZRK_VERSION_SCRIPT}.tmp "{\n  global:\n${zrk_exports}  local:\n    *;\n};\n")
configure_file(${ZRK_VERSION_SCRIPT}.tmp ${ZRK_VERSION_SCRIPT} COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/zarnik.def)

add_library(zarnik SHARED posix/entry.cpp lifetime.cpp exports.cpp session.cpp)
zrk_check_includes(zarnik driver)
set_target_properties(zarnik PROPERTIES OUTPUT_NAME zarnik LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
                      LINK_DEPENDS ${ZRK_VERSION_SCRIPT})
# The soname carries the header's major version, which changes only when a
# host built against the old one could no longer run: libzarnik.so.2.1 is
# the file, libzarnik.so.2 (the soname, what a linked host records) and
# libzarnik.so (for the linker, and for hosts that dlopen that name) link
# to it.
set_target_properties(zarnik PROPERTIES VERSION ${ZRK_VERSION_MAJOR}.${ZRK_VERSION_MINOR}
                      SOVERSION ${ZRK_VERSION_MAJOR})
target_include_directories(zarnik PRIVATE ${CMAKE_SOURCE_DIR})
# The header's declarations carry the default visibility: those are the
# exports, everything else stays hidden.
target_compile_definitions(zarnik PRIVATE "ZRK_IMPORT=__attribute__((visibility(\"default\")))")
target_compile_options(zarnik PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZRK_DLL_FLAGS}>)
target_link_libraries(zarnik PRIVATE zrk_sinks zrk_events zrk_stream zrk_protocol zrk_ports zrk_d2xx zrk_core
                      zrk_platform)
# -z now: no lazy binding, so that no thread of the driver enters the
# dynamic loader while an unload holds its lock; -z defs: nothing left
# unresolved.
target_link_options(zarnik PRIVATE -static-libstdc++ -static-libgcc -Wl,--version-script=${ZRK_VERSION_SCRIPT}
                    -Wl,-z,now -Wl,-z,defs -Wl,--exclude-libs,ALL)
