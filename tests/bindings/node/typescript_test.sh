#!/usr/bin/env bash
# The package's type declarations: typed_host.ts compiled by TypeScript
# (tools/setup.sh puts it beside koffi) with --strict against the
# package as npm installs it, then run against the simulator.
#
#   typescript_test.sh NODE_MODULES   (koffi and typescript; the driver
#                                      and the simulator from the environment)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
modules=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The package where a project's node_modules would have it, koffi beside.
mkdir -p "$work/node_modules/zarnik"
cp "$root/bindings/node/package.json" "$root/bindings/node/zarnik.js" "$root/bindings/node/index.d.ts" \
   "$work/node_modules/zarnik/"
ln -s "$modules/koffi" "$work/node_modules/koffi"
cp "$here/typed_host.ts" "$work/"
cat >"$work/tsconfig.json" <<'JSON'
{
  "compilerOptions": {
    "strict": true, "target": "es2020", "module": "commonjs", "moduleResolution": "node",
    "lib": ["es2020"], "types": [], "outDir": "out", "skipLibCheck": false, "noEmitOnError": true
  },
  "files": ["typed_host.ts"]
}
JSON
(cd "$work" && node "$modules/typescript/bin/tsc" -p tsconfig.json)
(cd "$work" && node out/typed_host.js) | tee "$work/out.txt"
grep -q '^typed host: libzarnik.so, 1 device, gain 2, [0-9]* samples$' "$work/out.txt"
