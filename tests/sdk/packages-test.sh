#!/usr/bin/env bash
# The Debian packages: cpack builds dvrcore and dvrcore-dev for the build's
# architecture; together they hold exactly the files cmake --install lays
# out (under /opt/dvrcore), each file in one of them; extracted with dpkg
# into a scratch root, the SDK's sample project builds against them and the
# packaged core loads the result.
#   packages-test.sh SOURCE_DIR BUILD_DIR PREFIX
set -euo pipefail
source_dir=$1 build_dir=$2 prefix=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
architecture=$(dpkg --print-architecture)
[[ -z ${DVRCORE_CROSS:-} ]] || architecture=armhf
root=$work/root
packaged=/opt/dvrcore

(cd "$build_dir" && cpack -G DEB -B "$work/packages" >"$work/cpack.out" 2>&1) ||
  { cat "$work/cpack.out"; echo "cpack failed"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Paths of files and links below the prefix, one a line, sorted.
package_files() {
  dpkg-deb --fsys-tarfile "$1" | tar -tv | awk '$1 !~ /^d/ {print $6}' | sed "s|^\./${packaged#/}/||" | sort
}
for package in dvrcore dvrcore-dev; do
  deb=$work/packages/${package}_$(dpkg-deb -f "$work/packages/${package}"_*.deb Version)_$architecture.deb
  [[ -f $deb ]] || { ls "$work/packages"; fail "no $package package for $architecture"; continue; }
  [[ $(dpkg-deb -f "$deb" Package) == "$package" ]] || fail "$deb is not named $package"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$architecture" ]] || fail "$deb is not for $architecture"
  package_files "$deb" >"$work/$package.files"
  echo "$package: $(wc -l <"$work/$package.files") files, $(du -k "$deb" | cut -f1) KiB"
  dpkg -x "$deb" "$root"
done
[[ $failures -eq 0 ]] || exit 1

# The same files as cmake --install, and none in both packages.
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$work/install.files"
sort "$work/dvrcore.files" "$work/dvrcore-dev.files" >"$work/packages.files"
diff -u "$work/install.files" "$work/packages.files" || fail "the packages' files differ from the install layout"
both=$(comm -12 "$work/dvrcore.files" "$work/dvrcore-dev.files")
[[ -z $both ]] || fail "in both packages: $both"
for path in bin/dvrcore bin/dvrparent bin/plugins/echo.so share/man/man1/dvrcore.1; do
  grep -qx "$path" "$work/dvrcore.files" || fail "$path is not in dvrcore"
done
for path in include/dvrcore/plugin.h include/dvrcore/helpers.h lib/cmake/dvrcore/dvrcoreConfig.cmake \
            lib/pkgconfig/dvrcore-plugin.pc share/dvrcore/toolchain-armhf.cmake share/dvrcore/samples/CMakeLists.txt; do
  grep -qx "$path" "$work/dvrcore-dev.files" || fail "$path is not in dvrcore-dev"
done
for folder in plugins protected-plugins; do
  [[ -d "$root$packaged/bin/$folder" ]] || fail "the package makes no bin/$folder"
done
[[ $failures -eq 0 ]] || exit 1

# The sample plugins, built from the SDK's copy of their sources against
# the extracted packages, then loaded by the packaged core.
sdk=$root$packaged
options=(-DCMAKE_PREFIX_PATH="$sdk")
[[ -z ${DVRCORE_CROSS:-} ]] || options+=(-DCMAKE_TOOLCHAIN_FILE="$sdk/share/dvrcore/toolchain-armhf.cmake")
cmake -S "$sdk/share/dvrcore/samples" -B "$work/samples" "${options[@]}" >"$work/configure.out" 2>&1 ||
  { cat "$work/configure.out"; echo "the samples do not configure against the packages"; exit 1; }
cmake --build "$work/samples" >"$work/build.out" 2>&1 || { cat "$work/build.out"; echo "the samples do not build"; exit 1; }
rm "$sdk"/bin/plugins/*.so
cp "$work/samples"/*.so "$sdk/bin/plugins/"
mkdir -p "$work/run"
cd "$work/run"
output=$(${DVRCORE_EMULATOR:-} "$sdk/bin/dvrparent" --time-limit 5 --send 0x01000000:2:packaged 2>&1) ||
  { echo "$output"; echo "the packaged core did not stop cleanly"; exit 1; }
grep -q "|PACKAGED|" <<<"$output" || { echo "$output"; echo "the rebuilt samples did not answer"; exit 1; }
echo "the packages hold the install layout; plugins built against them load in the packaged core"
