# zrk_glibc231(<target>): the shipped Linux binaries (libzarnik.so, the
# simulator's libftd2xx.so, zrkmon) load on glibc 2.31 and later.
#
# The C++ runtime and libgcc are linked in, as on Windows, so no
# GLIBCXX/CXXABI/GCC_ version is needed. Every reference to a function
# whose version glibc 2.31 lacks goes to compat/glibc231.c through
# --wrap, which binds the version 2.31 has (see there why). The list is
# what the driver, the simulator and zrkmon reference on x86-64 and
# aarch64; a test of the symbol tables (tests/linux/glibc_test.py)
# names any newcomer.
set(ZRK_GLIBC231_SOURCE ${CMAKE_CURRENT_LIST_DIR}/glibc231.c)
set(ZRK_GLIBC231_WRAPPED
  pthread_create pthread_join pthread_detach pthread_once pthread_key_create __pthread_key_create
  pthread_key_delete pthread_getspecific pthread_setspecific pthread_setname_np pthread_rwlock_rdlock
  pthread_rwlock_wrlock pthread_rwlock_trywrlock pthread_rwlock_unlock pthread_condattr_setclock
  pthread_cond_clockwait pthread_sigmask dlopen dlsym dlclose dlerror dladdr dlinfo stat fstat)

# One build of the file for libraries, one for programs (with the start).
foreach(kind library program)
  add_library(zrk_glibc231_${kind} OBJECT ${ZRK_GLIBC231_SOURCE})
  set_target_properties(zrk_glibc231_${kind} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(zrk_glibc231_${kind} PRIVATE -Wall -Wextra)
endforeach()
target_compile_definitions(zrk_glibc231_program PRIVATE ZRK_GLIBC231_PROGRAM)

function(zrk_glibc231 target)
  get_target_property(type ${target} TYPE)
  set(wrapped ${ZRK_GLIBC231_WRAPPED})
  if(type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:zrk_glibc231_program>)
    list(APPEND wrapped __libc_start_main)
  else()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:zrk_glibc231_library>)
  endif()
  list(TRANSFORM wrapped PREPEND "LINKER:--wrap=")
  # 2.31 keeps the thread and loader functions in these two libraries;
  # newer glibc keeps empty ones of the same names.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc ${wrapped}
                      "LINKER:--push-state,--no-as-needed" -l:libpthread.so.0 -l:libdl.so.2 "LINKER:--pop-state")
endfunction()
