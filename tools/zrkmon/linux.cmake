# zrkmon on Linux, in bin/ next to the simulator's libftd2xx.so (and the
# driver's libzarnik.so, which it loads from its own folder): the shared
# command line, D2XX check, --scan and CSV writer, with linux_main.cpp.
add_executable(zrkmon linux_main.cpp options.cpp scan.cpp text.cpp)
target_include_directories(zrkmon PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(zrkmon PRIVATE -Wall -Wextra)
target_link_libraries(zrkmon PRIVATE zrk_tools_common)
set_target_properties(zrkmon PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(zrkmon ftd2xx)
# zrkmon loads the driver from its own folder, as on Windows: where the
# driver's Linux build is part of this tree, a copy of libzarnik.so goes
# next to zrkmon (and next to the simulator, which the driver then loads).
if(TARGET zarnik)
  add_custom_command(TARGET zrkmon POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:zarnik> ${CMAKE_BINARY_DIR}/bin/)
  add_dependencies(zrkmon zarnik)
endif()
