# The simulator on Linux: libftd2xx.so, the name under which a host loads
# FTDI's D2XX for Linux, with the same D2XX and SIM_ exports as the
# Windows ftd2xx.dll; a variant lacking FT_SetDtr in partial/; the
# self-test; and all of it once more under AddressSanitizer and
# UndefinedBehaviorSanitizer in asan/, and under ThreadSanitizer in tsan/.
#
# Layout (the driver's tests find the simulator here):
#   bin/libftd2xx.so  bin/partial/libftd2xx.so  bin/sim_selftest
#   bin/asan/...  bin/tsan/...   the same, sanitized
find_package(Threads REQUIRED)

set(ZRKSIM_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(zrksim_sources model.cpp d2xx_exports.cpp control.cpp responder.cpp generator.cpp scenario.cpp os/posix.cpp)

# The exports are those of ftd2xx.def, the one list for both systems
# (without the 32-bit stdcall decorations): a linker version script keeps
# them and hides everything else.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ftd2xx.def)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/ftd2xx.def zrksim_def_lines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*(@[0-9]+)?[ \t]*$")
set(zrksim_exports)
foreach(line IN LISTS zrksim_def_lines)
  string(REGEX REPLACE "^[ \t]+([A-Za-z0-9_]+).*" "\\1" name "${line}")
  list(APPEND zrksim_exports ${name})
endforeach()
if(NOT "FT_SetDtr" IN_LIST zrksim_exports)
  message(FATAL_ERROR "sim: FT_SetDtr not found in ftd2xx.def")
endif()
set(zrksim_partial_exports ${zrksim_exports})
list(REMOVE_ITEM zrksim_partial_exports FT_SetDtr)

function(zrksim_version_script file names)
  set(text "{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local: *;\n};\n")
  file(WRITE ${file}.tmp "${text}")
  configure_file(${file}.tmp ${file} COPYONLY)
endfunction()
zrksim_version_script(${CMAKE_CURRENT_BINARY_DIR}/ftd2xx.map "${zrksim_exports}")
zrksim_version_script(${CMAKE_CURRENT_BINARY_DIR}/ftd2xx_partial.map "${zrksim_partial_exports}")

set(ZRKSIM_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# One simulator library. -z nodelete: dlclose never unmaps it, so its
# threads may outlive a host's dlclose (see os/posix.cpp).
function(zrksim_so target map folder flags)
  add_library(${target} SHARED ${zrksim_sources})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ftd2xx
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -Wall -Wextra ${flags})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,-z,nodelete ${flags})
  if(NOT flags)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${target} PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

function(zrksim_selftest target folder flags)
  add_executable(${target} selftest.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME sim_selftest RUNTIME_OUTPUT_DIRECTORY ${folder})
  target_compile_options(${target} PRIVATE -Wall -Wextra ${flags})
  target_link_options(${target} PRIVATE ${flags})
  target_link_libraries(${target} PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

zrksim_so(ftd2xx ${CMAKE_CURRENT_BINARY_DIR}/ftd2xx.map ${ZRKSIM_BIN_DIR} "")
zrksim_so(ftd2xx_partial ${CMAKE_CURRENT_BINARY_DIR}/ftd2xx_partial.map ${ZRKSIM_BIN_DIR}/partial "")
zrksim_selftest(sim_selftest ${ZRKSIM_BIN_DIR} "")
add_dependencies(sim_selftest ftd2xx ftd2xx_partial)

# No ZRKSIM_SCENARIO: a scenario from the caller's shell would script the test.
add_test(NAME sim_selftest COMMAND sim_selftest)
set_tests_properties(sim_selftest PROPERTIES ENVIRONMENT "ZRKSIM_SCENARIO=" TIMEOUT 120)

# Only FTDI's names and the SIM_ control names are visible, the same in
# both libraries less FT_SetDtr in the partial one.
add_test(NAME sim_exports
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:ftd2xx> "-DEXPECTED=${zrksim_exports}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
add_test(NAME sim_exports_partial
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:ftd2xx_partial>
          "-DEXPECTED=${zrksim_partial_exports}" -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)

option(ZRKSIM_SANITIZE "Build and run the simulator's self-test under the sanitizers too" ON)
if(ZRKSIM_SANITIZE)
  # asan/: AddressSanitizer and UndefinedBehaviorSanitizer; tsan/:
  # ThreadSanitizer, which sees the lock discipline of the model between
  # the host's threads and the simulator's own.
  set(zrksim_flags_asan ${ZRKSIM_SANITIZE_FLAGS})
  set(zrksim_flags_tsan -fsanitize=thread -fno-omit-frame-pointer)
  foreach(kind asan tsan)
    zrksim_so(ftd2xx_${kind} ${CMAKE_CURRENT_BINARY_DIR}/ftd2xx.map ${ZRKSIM_BIN_DIR}/${kind} "${zrksim_flags_${kind}}")
    zrksim_so(ftd2xx_partial_${kind} ${CMAKE_CURRENT_BINARY_DIR}/ftd2xx_partial.map ${ZRKSIM_BIN_DIR}/${kind}/partial
              "${zrksim_flags_${kind}}")
    zrksim_selftest(sim_selftest_${kind} ${ZRKSIM_BIN_DIR}/${kind} "${zrksim_flags_${kind}}")
    add_dependencies(sim_selftest_${kind} ftd2xx_${kind} ftd2xx_partial_${kind})
    add_test(NAME sim_selftest_${kind} COMMAND sim_selftest_${kind})
    set_tests_properties(sim_selftest_${kind} PROPERTIES ENVIRONMENT "ZRKSIM_SCENARIO=" TIMEOUT 180)
  endforeach()
endif()
