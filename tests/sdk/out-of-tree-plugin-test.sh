#!/usr/bin/env bash
# Installs the core and its SDK, builds the guide's plugin as a project of
# its own against the installed SDK (CMake package and pkg-config), and
# loads it into the installed core under the stand-in parent.
#   out-of-tree-plugin-test.sh SOURCE_DIR BUILD_DIR [cmake options for the plugin project]
set -euo pipefail
source_dir=$1 build_dir=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/install

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for path in bin/dvrcore bin/dvrparent bin/plugins bin/protected-plugins include/dvrcore/plugin.h \
            lib/cmake/dvrcore/dvrcoreConfig.cmake lib/pkgconfig/dvrcore-plugin.pc; do
  [[ -e "$prefix/$path" ]] || { echo "not installed: $path"; exit 1; }
done

# The guide's own plugin and CMake project, as a plugin author copies them.
fragments=$("$source_dir/tests/sdk/extract-fragments.sh" "$source_dir/docs/plugin-guide.md" c "$work/c")
cmakelists=$("$source_dir/tests/sdk/extract-fragments.sh" "$source_dir/docs/plugin-guide.md" cmake "$work/cmake")
mkdir -p "$work/hello"
cp "$(echo "$fragments" | head -n 1)" "$work/hello/hello.c"
cp "$cmakelists" "$work/hello/CMakeLists.txt"
# The package folder is named as well: a cross toolchain looks for packages
# only under its own root.
cmake -S "$work/hello" -B "$work/hello/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -Ddvrcore_DIR="$prefix/lib/cmake/dvrcore" "$@" >/dev/null
cmake --build "$work/hello/build" >/dev/null
plugin=$(find "$work/hello/build" -name hello.so | head -n 1)
[[ -n "$plugin" ]] || { echo "the plugin was not built"; exit 1; }

# The same source through pkg-config.
cflags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags dvrcore-plugin)
${CC:-cc} -std=c99 -shared -fPIC $cflags -o "$work/hello-pc.so" "$work/hello/hello.c"

cp "$plugin" "$prefix/bin/plugins/"
mkdir -p "$work/run"
cd "$work/run"
output=$(${DVRCORE_EMULATOR:-} "$prefix/bin/dvrparent" --time-limit 3 --send 0x02000000:1:hi --send 0x01000000:1:ping 2>&1) || {
  echo "$output"; echo "the core did not stop cleanly"; exit 1; }
echo "$output"
grep -q "<- 29 bytes from the core" <<<"$output" || { echo "no answer from the plugin"; exit 1; }
grep -q "|hello, parent|" <<<"$output" || { echo "the answer is not the plugin's"; exit 1; }
grep -q 'Filename="hello.so" Opened="1" OpenCode="0"' plugins.xml || { echo "hello.so not in plugins.xml"; exit 1; }
# Its log record went through the core to the logwriter sample (named by
# ID: it comes before the plugins document that tells names), and the echo
# sample beside it answered too.
grep -Eq " 25 (hello|00200000) +hello is open$" dvrcore.log || { cat dvrcore.log; echo "the sample log writer missed hello"; exit 1; }
grep -q "|ping|" <<<"$output" || { echo "the echo sample did not answer"; exit 1; }
echo "the out-of-tree plugin loaded, answered and reached the sample plugins"
