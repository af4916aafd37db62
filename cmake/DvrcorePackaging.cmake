# Debian packages of what cmake --install lays out, one per install
# component, under /opt/dvrcore (the plugin folders must sit beside the
# executable, which rules out /usr/bin):
#   dvrcore      the core, its plugin folders with the samples, the tools,
#                the man pages
#   dvrcore-dev  the SDK: headers, CMake package, pkg-config file, armhf
#                toolchain file, sample sources, guides
# Built with cpack in the build folder, for the architecture built for:
# amd64 natively, armhf with cmake/toolchain-armhf.cmake.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(DVRCORE_DEB_ARCHITECTURE armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE DVRCORE_DEB_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT DVRCORE_DEB_ARCHITECTURE)
    set(DVRCORE_DEB_ARCHITECTURE amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dvrcore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Core process of a network video recorder: a host for plugins")
set(CPACK_PACKAGE_CONTACT "dvrcore developers <dvrcore@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/dvrcore)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DVRCORE_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Quick to build; the binaries carry their debug information.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME dvrcore)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "the core with its plugin folders, the sample plugins and the tools")
# The shared libraries the core links, by their Debian 12 packages (the
# same names for both architectures).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
  "libboost-filesystem1.74.0, libtinyxml2.6.2v5, libwxbase3.2-1, libstdc++6, libc6")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME dvrcore-dev)
set(CPACK_COMPONENT_DEV_DESCRIPTION "the plugin SDK: headers, CMake package, pkg-config file, armhf toolchain file, samples")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "dvrcore (= ${PROJECT_VERSION})")

include(CPack)
