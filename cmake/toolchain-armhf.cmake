# Cross build for the 32-bit ARM unit (armhf) with Debian's cross compiler
# and the armhf multiarch libraries; programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Libraries and package configs only from the armhf multiarch folders.
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-gnueabihf /usr)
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
