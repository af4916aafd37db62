#!/usr/bin/env bash
# Installs what it needs, builds, and runs the core under the stand-in
# parent with the sample plugins. Extra arguments go to dvrparent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
mkdir -p "$root/build/run"
cd "$root/build/run"
exec "$root/build/bin/dvrparent" --time-limit 5 "$@"
