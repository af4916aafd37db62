#!/usr/bin/env bash
# Installs what it needs, builds, and runs the core under the stand-in
# parent with the sample plugins, playing tools/demo.script; then shows the
# log file the logwriter sample kept. Arguments replace the script's
# options for dvrparent (see: build/bin/dvrparent --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
mkdir -p "$root/build/run"
cd "$root/build/run"
rm -f dvrcore.log
[[ $# -gt 0 ]] || set -- --script "$root/tools/demo.script"
status=0
"$root/build/bin/dvrparent" "$@" || status=$?
echo "-- the parent's identity as the core recorded it, in plugins.xml:"
grep -h "<Library" plugins.xml 2>/dev/null || true
echo "-- build/run/dvrcore.log, kept by the logwriter sample:"
cat dvrcore.log 2>/dev/null || true
exit $status
