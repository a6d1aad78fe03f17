# cmake --install on Linux: the driver as a system library, for hosts
# built with pkg-config or find_package(Zarnik), and what comes with it.
#
#   LIBDIR/libzarnik.so.2.1, libzarnik.so.2 -> it, libzarnik.so -> libzarnik.so.2
#   LIBDIR/pkgconfig/zarnik.pc            (absolute paths, of the prefix installed to)
#   LIBDIR/cmake/Zarnik/                  ZarnikConfig.cmake, ZarnikConfigVersion.cmake
#   INCLUDEDIR/zarnik.h zarnik_client.h
#   LIBDIR/zrk-driver/zrkmon              with libzarnik.so -> ../libzarnik.so.2 beside it,
#   BINDIR/zrkmon -> that zrkmon          as zrkmon loads the driver from its own folder
#   LIBDIR/zrk-driver/sim/                the simulator: libftd2xx.so, zrksim.zrk (its
#                                         statements commented out), zrksim.h,
#                                         zrksim_client.h, README.md, scenarios/*.zrk
#   lib/udev/rules.d/60-zrk.rules         (under the prefix; ZRK_UDEV_RULES_DIR)
#   MANDIR/man1/zrkmon.1
#   DATADIR/bash-completion/completions/zrkmon
#   DOCDIR/  README.md (the Linux SDK's), LICENSE, CHANGELOG.md, host-guide.md,
#            other-languages.md, simulator.md, examples/minimal_host_linux.c
#
# The simulator has a folder of its own, below zrkmon's: the driver loads a
# libftd2xx.so beside itself first, so a simulator there would stand in
# for FTDI's library and every host would talk to simulated devices.
#
# On Debian and its derivatives (the compiler names a multiarch folder)
# LIBDIR is lib/<triplet> under any prefix, which the loader, pkg-config
# and CMake all search there: `cmake --install build --prefix /usr` gives
# the package's layout (tools/dist-deb.sh), /usr/local the administrator's.
# (Variables of their own: GoogleTest's build, part of the cross build,
# sets GNUInstallDirs' for itself first.)
include(GNUInstallDirs)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(zrk_default_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(zrk_default_libdir ${CMAKE_INSTALL_LIBDIR})
endif()
set(ZRK_INSTALL_LIBDIR ${zrk_default_libdir} CACHE PATH "The driver's library folder, under the prefix")
set(ZRK_INSTALL_DOCDIR share/doc/zrk-driver CACHE PATH "The driver's documentation, under the prefix")
set(ZRK_UDEV_RULES_DIR lib/udev/rules.d CACHE PATH "udev rules, under the prefix unless absolute")

set(zrk_libdir ${ZRK_INSTALL_LIBDIR})
set(zrk_tooldir ${ZRK_INSTALL_LIBDIR}/zrk-driver)
set(zrk_simdir ${zrk_tooldir}/sim)
set(zrk_version ${ZRK_VERSION_MAJOR}.${ZRK_VERSION_MINOR})

install(TARGETS zarnik LIBRARY DESTINATION ${zrk_libdir})
install(FILES ${CMAKE_SOURCE_DIR}/include/zarnik.h ${CMAKE_SOURCE_DIR}/include/zarnik_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The links are made here and installed as links (relative, so that they
# hold under DESTDIR and any prefix).
set(zrk_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${zrk_links}/bin ${zrk_links}/tool)
file(RELATIVE_PATH zrk_zrkmon_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${zrk_tooldir}/zrkmon)
file(CREATE_LINK ${zrk_zrkmon_from_bin} ${zrk_links}/bin/zrkmon SYMBOLIC)
file(CREATE_LINK ../libzarnik.so.${ZRK_VERSION_MAJOR} ${zrk_links}/tool/libzarnik.so SYMBOLIC)
install(TARGETS zrkmon RUNTIME DESTINATION ${zrk_tooldir})
install(FILES ${zrk_links}/tool/libzarnik.so DESTINATION ${zrk_tooldir})
install(FILES ${zrk_links}/bin/zrkmon DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS ftd2xx LIBRARY DESTINATION ${zrk_simdir})
install(FILES ${CMAKE_SOURCE_DIR}/sim/zrksim.zrk ${CMAKE_SOURCE_DIR}/sim/zrksim.h
              ${CMAKE_SOURCE_DIR}/sim/zrksim_client.h ${CMAKE_SOURCE_DIR}/sim/README.md
        DESTINATION ${zrk_simdir})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sim/scenarios/ DESTINATION ${zrk_simdir}/scenarios FILES_MATCHING PATTERN "*.zrk")

# pkg-config: written at install time, when the prefix is known (cmake
# --install --prefix may name another than the build's).
install(CODE "
  set(zrk_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${zrk_libdir}/pkgconfig/zarnik.pc\")
  message(STATUS \"Installing: \${zrk_pc}\")
  file(WRITE \"\${zrk_pc}\" \"# pkg-config file of the ZRK driver (libzarnik.so.${ZRK_VERSION_MAJOR}, ${CMAKE_SYSTEM_PROCESSOR})
prefix=\${CMAKE_INSTALL_PREFIX}
includedir=\\\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\\\${prefix}/${zrk_libdir}

Name: zarnik
Description: ZRK measurement device driver (libzarnik.so)
Version: ${zrk_version}
Cflags: -I\\\${includedir}
Libs: -L\\\${libdir} -lzarnik
\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${zrk_pc}\")")

# The CMake package: the SDK's, which finds the library beside its folder.
function(zrk_config_version)
  set(VERSION ${zrk_version})
  set(MAJOR ${ZRK_VERSION_MAJOR})
  configure_file(${CMAKE_SOURCE_DIR}/tools/sdk/ZarnikConfigVersion.cmake.in
                 ${CMAKE_BINARY_DIR}/install-cmake/ZarnikConfigVersion.cmake @ONLY)
endfunction()
zrk_config_version()
install(FILES ${CMAKE_SOURCE_DIR}/tools/sdk/ZarnikConfig.cmake ${CMAKE_BINARY_DIR}/install-cmake/ZarnikConfigVersion.cmake
        DESTINATION ${zrk_libdir}/cmake/Zarnik)

install(FILES ${CMAKE_SOURCE_DIR}/tools/linux/60-zrk.rules DESTINATION ${ZRK_UDEV_RULES_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/linux/zrkmon.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/tools/linux/zrkmon.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zrkmon)

install(FILES ${CMAKE_SOURCE_DIR}/tools/sdk/README-linux.md DESTINATION ${ZRK_INSTALL_DOCDIR} RENAME README.md)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/docs/host-guide.md
              ${CMAKE_SOURCE_DIR}/docs/other-languages.md ${CMAKE_SOURCE_DIR}/docs/simulator.md
        DESTINATION ${ZRK_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/minimal_host_linux.c DESTINATION ${ZRK_INSTALL_DOCDIR}/examples)
