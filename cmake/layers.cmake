# The driver is built as a stack of static libraries, one per folder, each
# linking only the folders below it:
#
#   platform -> core -> d2xx -> ports -> protocol -> stream -> events -> sinks -> driver
#
# (the driver: the DLL on Windows, libzarnik.so on Linux). What differs per
# system lives in a folder per system inside a layer (platform/win32,
# platform/posix, events/win32, ...); the layer builds the one of the
# system it is built for, and its includes are checked with the layer's.
#
# zrk_layer(<folder> SOURCES ... [BELOW <folder> ...]) makes the library
# zrk_<folder> from the folder's sources and links the libraries of the
# folders it names, which must come before it in ZRK_LAYERS. Every build
# checks the folder's files: an #include of a project folder that does not
# come before it (other than include/) stops the build.
set(ZRK_LAYERS platform core d2xx ports protocol stream events sinks driver)
set(ZRK_LAYER_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

# The folders below `folder`, and include/.
function(zrk_layer_reach folder out)
  list(FIND ZRK_LAYERS ${folder} position)
  if(position LESS 0)
    message(FATAL_ERROR "zrk_layer: ${folder} is not in ZRK_LAYERS")
  endif()
  set(reach include ${folder})
  if(position GREATER 0)
    math(EXPR last "${position} - 1")
    foreach(i RANGE 0 ${last})
      list(GET ZRK_LAYERS ${i} below)
      list(APPEND reach ${below})
    endforeach()
  endif()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# The include check of one folder, run by every build of `target`.
function(zrk_check_includes target folder)
  zrk_layer_reach(${folder} allowed)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h ${CMAKE_SOURCE_DIR}/${folder}/*.cpp
       ${CMAKE_SOURCE_DIR}/${folder}/*.inc ${CMAKE_SOURCE_DIR}/${folder}/*/*.h ${CMAKE_SOURCE_DIR}/${folder}/*/*.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-checked)
  string(REPLACE ";" "," allowed_arg "${allowed}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DALLOWED=${allowed_arg} -DROOT=${CMAKE_SOURCE_DIR}
            -DSTAMP=${stamp} -P ${ZRK_LAYER_CHECK}
    DEPENDS ${files} ${ZRK_LAYER_CHECK}
    COMMENT "includes of ${folder}/ run only downward"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

function(zrk_layer folder)
  cmake_parse_arguments(arg "" "" "SOURCES;BELOW" ${ARGN})
  set(name zrk_${folder})
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(WIN32)
    target_compile_definitions(${name} PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE ZRK_IMPORT=)
  else()
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZRK_DLL_FLAGS}>)
  zrk_layer_reach(${folder} allowed)
  foreach(below IN LISTS arg_BELOW)
    if(NOT below IN_LIST allowed OR below STREQUAL folder)
      message(FATAL_ERROR "zrk_layer: ${folder} cannot link ${below}, which is not below it")
    endif()
    target_link_libraries(${name} PUBLIC zrk_${below})
  endforeach()
  zrk_check_includes(${name} ${folder})
endfunction()
