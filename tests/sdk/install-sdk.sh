#!/usr/bin/env bash
# install-sdk.sh BUILD_DIR PREFIX: a fresh cmake --install of the build into
# PREFIX, shared by the SDK tests that need an installed core and SDK.
set -euo pipefail
build_dir=$1 prefix=$2
rm -rf "$prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for path in bin/dvrcore bin/dvrparent bin/plugins/echo.so bin/protected-plugins include/dvrcore/plugin.h \
            include/dvrcore/helpers.h lib/cmake/dvrcore/dvrcoreConfig.cmake lib/cmake/dvrcore/dvrcorePlugin.cmake \
            lib/cmake/dvrcore/dvrcoreCheckPlugin.cmake \
            lib/pkgconfig/dvrcore-plugin.pc share/dvrcore/toolchain-armhf.cmake share/dvrcore/samples/echo.c \
            share/man/man1/dvrcore.1 share/doc/dvrcore/plugin-guide.md; do
  [[ -e "$prefix/$path" ]] || { echo "not installed: $path"; exit 1; }
done
echo "installed in $prefix"
