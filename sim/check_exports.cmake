# cmake -DNM=nm -DLIBRARY=lib.so -DEXPECTED=a;b;c -P check_exports.cmake
# Fails unless the library's dynamic symbol table defines exactly the
# names in EXPECTED: nothing missing, nothing of the implementation
# showing through.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
set(missing ${EXPECTED})
list(REMOVE_ITEM missing ${found})
set(extra ${found})
list(REMOVE_ITEM extra ${EXPECTED})
if(missing OR extra)
  message(FATAL_ERROR "${LIBRARY}: missing exports: ${missing}; unexpected exports: ${extra}")
endif()
list(LENGTH found n)
message(STATUS "${LIBRARY}: exactly the ${n} expected exports")
