# cmake --install lays out the core with its plugin folders beside it, and
# the SDK plugin authors build against. Two components, one Debian package
# each (cmake/DvrcorePackaging.cmake):
#   runtime: bin/dvrcore, the tools, bin/plugins/ (the samples),
#            bin/protected-plugins/, share/man/man1/
#   dev:     include/dvrcore/, lib/cmake/dvrcore/ (find_package(dvrcore):
#            dvrcore::plugin, dvrcore_add_plugin, the plugin folders),
#            lib/pkgconfig/dvrcore-plugin.pc, share/dvrcore/ (the armhf
#            toolchain file, the sample sources), share/doc/dvrcore/
include(CMakePackageConfigHelpers)

# Whatever names no component of its own belongs to the core's package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

# One source for the API version: the header.
file(STRINGS include/dvrcore/plugin.h _api_lines REGEX "^#define DVRCORE_API_VERSION_(MAJOR|MINOR) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+)u.*" "\\1" DVRCORE_API_VERSION_MAJOR "${_api_lines}")
string(REGEX REPLACE ".*MINOR ([0-9]+)u.*" "\\1" DVRCORE_API_VERSION_MINOR "${_api_lines}")

set(DVRCORE_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_BINDIR}/plugins)
set(DVRCORE_PROTECTED_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_BINDIR}/protected-plugins)
set(DVRCORE_DATA_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/dvrcore)
set(DVRCORE_SAMPLES_INSTALL_DIR ${DVRCORE_DATA_INSTALL_DIR}/samples)
set(DVRCORE_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dvrcore)

install(TARGETS dvrcore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(DIRECTORY DESTINATION ${DVRCORE_PLUGIN_INSTALL_DIR} COMPONENT runtime)
install(DIRECTORY DESTINATION ${DVRCORE_PROTECTED_PLUGIN_INSTALL_DIR} COMPONENT runtime)
# Every page present: the tools' pages come with the tools.
install(DIRECTORY docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime
  FILES_MATCHING PATTERN "*.1")

install(FILES include/dvrcore/plugin.h include/dvrcore/helpers.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dvrcore COMPONENT dev)
install(TARGETS dvrcore_plugin_api EXPORT dvrcoreTargets COMPONENT dev)
install(EXPORT dvrcoreTargets NAMESPACE dvrcore:: DESTINATION ${DVRCORE_CMAKE_INSTALL_DIR} COMPONENT dev)
configure_package_config_file(cmake/dvrcoreConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/dvrcoreConfig.cmake
  INSTALL_DESTINATION ${DVRCORE_CMAKE_INSTALL_DIR}
  PATH_VARS DVRCORE_PLUGIN_INSTALL_DIR DVRCORE_PROTECTED_PLUGIN_INSTALL_DIR DVRCORE_DATA_INSTALL_DIR
    DVRCORE_SAMPLES_INSTALL_DIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/dvrcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dvrcoreConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/dvrcoreConfigVersion.cmake
  cmake/dvrcorePlugin.cmake cmake/dvrcoreCheckPlugin.cmake
  DESTINATION ${DVRCORE_CMAKE_INSTALL_DIR} COMPONENT dev)

file(RELATIVE_PATH PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/dvrcore-plugin.pc.in ${CMAKE_CURRENT_BINARY_DIR}/dvrcore-plugin.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dvrcore-plugin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

install(FILES cmake/toolchain-armhf.cmake DESTINATION ${DVRCORE_DATA_INSTALL_DIR} COMPONENT dev)
install(FILES plugins/CMakeLists.txt plugins/samples.h plugins/echo.c plugins/upper.c plugins/logwriter.c
  plugins/statuswatch.c DESTINATION ${DVRCORE_SAMPLES_INSTALL_DIR} COMPONENT dev)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.md" PATTERN man EXCLUDE)

# The in-tree plugins are built as authors build theirs, into the build's
# own plugin folder.
set(DVRCORE_PLUGIN_DIR ${DVRCORE_PLUGIN_INSTALL_DIR})
set(DVRCORE_PROTECTED_PLUGIN_DIR ${DVRCORE_PROTECTED_PLUGIN_INSTALL_DIR})
include(dvrcorePlugin)
