# cmake -DFOLDER=f -DALLOWED=a,b,c -DROOT=dir -DSTAMP=file -P check_includes.cmake
cmake_policy(SET CMP0057 NEW)
# Fails when a file of FOLDER includes a project folder outside ALLOWED.
string(REPLACE "," ";" allowed "${ALLOWED}")
# A folder's per-system folders (win32/, posix/) belong to it.
file(GLOB files ${ROOT}/${FOLDER}/*.h ${ROOT}/${FOLDER}/*.cpp ${ROOT}/${FOLDER}/*.inc ${ROOT}/${FOLDER}/*/*.h
     ${ROOT}/${FOLDER}/*/*.cpp)
set(bad "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"/]+/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"/]+)/.*" "\\1" target "${line}")
    if(NOT target IN_LIST allowed)
      file(RELATIVE_PATH rel ${ROOT} ${file})
      string(APPEND bad "\n  ${rel}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${FOLDER}/ may include only ${ALLOWED}; these run upward:${bad}")
endif()
file(WRITE ${STAMP} "")
