#!/usr/bin/env bash
# bench/pages/audit.sh: installs Lighthouse from the lock file
# beside this script, then runs audit.mjs (see there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund >&2)
fi
exec node "$here/audit.mjs" "$@"
