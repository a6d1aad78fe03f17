# zrkmon on Linux, in bin/ next to the simulator's libftd2xx.so (and the
# driver's libzarnik.so, which it loads from its own folder): the shared
# command line, D2XX check, --scan, run (zrkmon.cpp), capture, device
# watch, recorder (CSV through tools/common/recording), plot and view,
# with the Linux sides linux_main.cpp, watch_posix.cpp and
# console_posix.cpp. The parts are a library of their own so that the
# Linux tests drive them in process.
find_package(Threads REQUIRED)
add_library(zrkmon_parts STATIC
  options.cpp
  scan.cpp
  text.cpp
  capture.cpp
  devices.cpp
  watch.cpp
  watch_posix.cpp
  runlog.cpp
  recorder.cpp
  plot.cpp
  view.cpp
  console_posix.cpp)
target_include_directories(zrkmon_parts PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_options(zrkmon_parts PRIVATE -Wall -Wextra)
target_link_libraries(zrkmon_parts PUBLIC zrk_tools_common Threads::Threads)

add_executable(zrkmon zrkmon.cpp linux_main.cpp)
target_compile_options(zrkmon PRIVATE -Wall -Wextra)
target_link_libraries(zrkmon PRIVATE zrkmon_parts)
set_target_properties(zrkmon PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(zrkmon ftd2xx)

# zrkmon loads the driver from its own folder, as on Windows: where the
# driver's Linux build is part of this tree, a copy of libzarnik.so goes
# next to zrkmon (and next to the simulator, which the driver then loads).
if(TARGET zarnik)
  add_custom_command(TARGET zrkmon POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zarnik> ${CMAKE_BINARY_DIR}/bin/$<TARGET_LINKER_FILE_NAME:zarnik>)
  add_dependencies(zrkmon zarnik)
endif()
