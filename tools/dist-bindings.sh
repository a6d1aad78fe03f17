#!/usr/bin/env bash
# The bindings' sources into an SDK tree (tools/dist.sh, tools/dist-linux.sh):
#
#   tools/dist-bindings.sh TREE
#
#   TREE/bindings/python/  pyproject.toml README.md zarnik/__init__.py zarnik/py.typed
#                          (pip install of the folder; the wheels that carry
#                          the driver lie beside the archives)
#   TREE/bindings/csharp/  Zarnik.cs Zarnik.csproj
#   TREE/bindings/node/    package.json zarnik.js index.d.ts README.md
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$1
mkdir -p "$tree/bindings/python/zarnik" "$tree/bindings/csharp" "$tree/bindings/node"
cp "$root/bindings/python/pyproject.toml" "$root/bindings/python/README.md" "$tree/bindings/python/"
cp "$root/bindings/python/zarnik/__init__.py" "$root/bindings/python/zarnik/py.typed" "$tree/bindings/python/zarnik/"
cp "$root/bindings/csharp/Zarnik.cs" "$root/bindings/csharp/Zarnik.csproj" "$tree/bindings/csharp/"
cp "$root/bindings/node/package.json" "$root/bindings/node/zarnik.js" "$root/bindings/node/index.d.ts" \
   "$root/bindings/node/README.md" "$tree/bindings/node/"
