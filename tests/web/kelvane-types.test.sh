#!/usr/bin/env bash
# ctest-labels: unit
# kelvane.js for page authors who use TypeScript or modules: tsc --noEmit
# checks the declarations and two pages written against them (one importing
# kelvane.mjs, one using the global), with uses they must refuse; then the
# declarations are compared with what kelvane.mjs exports when run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
modules="$here/../node/node_modules"
[[ -x $modules/.bin/tsc ]] || { echo "FAIL: no tsc in tests/node (scripts/deps runs npm ci)" >&2; exit 1; }
"$modules/.bin/tsc" --noEmit -p "$here/tsconfig.json"
node "$here/declarations.mjs"
echo "kelvane-types: passed"
