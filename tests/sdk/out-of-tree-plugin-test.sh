#!/usr/bin/env bash
# The guide's plugin as a project of its own, built with dvrcore_add_plugin
# against the installed SDK as a C99 plugin (-std=c99 -pedantic -Werror),
# then loaded by the installed core under the stand-in parent. A cross build
# uses the toolchain file installed with the SDK and runs the installed
# programs under the emulator. The same source also through pkg-config.
#   out-of-tree-plugin-test.sh SOURCE_DIR PREFIX
set -euo pipefail
source_dir=$1 prefix=$2
nm=${NM:-nm}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the installed programs, so the shared prefix stays as installed.
cp -r "$prefix/bin" "$work/bin"

fragments=$("$source_dir/tests/sdk/extract-fragments.sh" "$source_dir/docs/plugin-guide.md" c "$work/c")
cmakelists=$("$source_dir/tests/sdk/extract-fragments.sh" "$source_dir/docs/plugin-guide.md" cmake "$work/cmake")
mkdir -p "$work/hello"
cp "$(echo "$fragments" | head -n 1)" "$work/hello/hello.c"
cp "$cmakelists" "$work/hello/CMakeLists.txt"
options=(-DCMAKE_PREFIX_PATH="$prefix" "-DCMAKE_C_FLAGS=-std=c99 -pedantic -Wall -Wextra -Werror")
[[ -z ${DVRCORE_CROSS:-} ]] || options+=(-DCMAKE_TOOLCHAIN_FILE="$prefix/share/dvrcore/toolchain-armhf.cmake")
cmake -S "$work/hello" -B "$work/hello/build" "${options[@]}" >"$work/configure.out" 2>&1 ||
  { cat "$work/configure.out"; echo "the plugin project does not configure against the SDK"; exit 1; }
cmake --build "$work/hello/build" >"$work/build.out" 2>&1 || { cat "$work/build.out"; echo "the plugin does not build"; exit 1; }
plugin=$work/hello/build/hello.so
[[ -f "$plugin" ]] || { echo "the plugin was not built as hello.so"; exit 1; }
exported=$($nm -D --defined-only "$plugin" | awk '{print $3}' | sort | tr '\n' ' ')
[[ $exported == "Close IOCTL Load Open Unload " ]] || { echo "hello.so exports '$exported'"; exit 1; }

# Installed into the package's plugin folder (DESTDIR keeps the shared
# prefix as it is).
DESTDIR=$work/destdir cmake --install "$work/hello/build" >/dev/null
[[ -f "$work/destdir$prefix/bin/plugins/hello.so" ]] || { echo "hello.so not installed into the plugin folder"; exit 1; }

# A plugin whose entry points hidden visibility took away fails its build,
# with the fix in the message, instead of failing the load.
cat >"$work/hello/hidden.c" <<'SOURCE'
#include <dvrcore/plugin.h>
int32_t Load(void* in, void* out) { (void)in; (void)out; return 0; }
SOURCE
echo 'dvrcore_add_plugin(hidden SOURCES hidden.c)' >>"$work/hello/CMakeLists.txt"
cmake "$work/hello/build" >/dev/null
if cmake --build "$work/hello/build" --target hidden >"$work/hidden.out" 2>&1; then
  echo "a plugin that exports no Load was built"; exit 1
fi
grep -q "exports no Load.*DVRCORE_DECLARE_ENTRY_POINTS" <(tr -d '\n' <"$work/hidden.out") ||
  { cat "$work/hidden.out"; echo "the failed build does not say why"; exit 1; }
[[ ! -e "$work/hello/build/hidden.so" ]] || { echo "the refused hidden.so was left behind"; exit 1; }

# pkg-config knows the same folder, and builds the same source.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[[ $(realpath "$(pkg-config --variable=plugindir dvrcore-plugin)") == $(realpath "$prefix/bin/plugins") ]] ||
  { echo "pkg-config's plugindir is not the installed plugin folder"; exit 1; }
${CC:-cc} -std=c99 -pedantic -Wall -Wextra -Werror -shared -fPIC -Wl,-z,defs $(pkg-config --cflags dvrcore-plugin) \
  -o "$work/hello-pc.so" "$work/hello/hello.c"

cp "$plugin" "$work/bin/plugins/"
mkdir -p "$work/run"
cd "$work/run"
output=$(${DVRCORE_EMULATOR:-} "$work/bin/dvrparent" --time-limit 5 --send 0x02000000:1:hi --send 0x01000000:1:ping 2>&1) || {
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
echo "the out-of-tree plugin built with dvrcore_add_plugin loaded, answered and reached the sample plugins"
