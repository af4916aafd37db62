# cmake --install lays out the core with its plugin folders beside it, and
# the SDK plugin authors build against:
#   bin/dvrcore, bin/dvrparent, bin/plugins/ (the samples), bin/protected-plugins/
#   include/dvrcore/plugin.h
#   lib/cmake/dvrcore/ (find_package(dvrcore) -> dvrcore::plugin)
#   lib/pkgconfig/dvrcore-plugin.pc
#   share/doc/dvrcore/ (the plugin guide)
include(CMakePackageConfigHelpers)

install(TARGETS dvrcore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_BINDIR}/plugins)
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_BINDIR}/protected-plugins)

install(FILES include/dvrcore/plugin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dvrcore)
install(TARGETS dvrcore_plugin_api EXPORT dvrcoreTargets)
install(EXPORT dvrcoreTargets NAMESPACE dvrcore:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dvrcore)
configure_package_config_file(cmake/dvrcoreConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/dvrcoreConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dvrcore)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/dvrcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dvrcoreConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/dvrcoreConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dvrcore)

file(RELATIVE_PATH PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/dvrcore-plugin.pc.in ${CMAKE_CURRENT_BINARY_DIR}/dvrcore-plugin.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dvrcore-plugin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES docs/plugin-guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
