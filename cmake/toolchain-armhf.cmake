# Cross build for the 32-bit ARM unit (armhf) with Debian's cross compiler
# and the armhf multiarch libraries; programs run under qemu-user. Used for
# the core itself and, installed with the SDK (share/dvrcore), for plugins:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=<sdk>/share/dvrcore/toolchain-armhf.cmake \
#     -DCMAKE_PREFIX_PATH=<sdk>
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Libraries and package configs only from the armhf multiarch folders...
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-gnueabihf /usr)
# ...and from the prefixes the project names: an armhf SDK is found through
# CMAKE_PREFIX_PATH as in a native build. A prefix that is itself a root is
# searched as it is instead of being re-rooted under /usr.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
# Installed with an SDK, this file finds that SDK by itself.
get_filename_component(_dvrcore_sdk "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(EXISTS "${_dvrcore_sdk}/include/dvrcore/plugin.h")
  list(APPEND CMAKE_FIND_ROOT_PATH "${_dvrcore_sdk}")
  list(APPEND CMAKE_PREFIX_PATH "${_dvrcore_sdk}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# wx-config is shared by every architecture: take armhf's own script.
file(GLOB _wx_configs /usr/lib/arm-linux-gnueabihf/wx/config/*-unicode-3.*)
if(_wx_configs)
  list(GET _wx_configs 0 wxWidgets_CONFIG_EXECUTABLE)
endif()
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Test discovery and ctest run the armhf programs under the emulator; plain
# qemu-arm finds the multiarch libraries by itself.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)
