#!/usr/bin/env bash
# make dist: the SDK in DIST, from the 64- and 32-bit builds in BUILD.
#
#   tools/dist.sh BUILD DIST
#
#   DIST/include/zarnik.h zarnik_client.h
#   DIST/x64/  Zarnik64.dll Zarnik64.def libZarnik64.a Zarnik64.lib zrkmon.exe zrkscope.exe
#   DIST/x86/  Zarnik32.dll Zarnik32.def libZarnik32.a Zarnik32.lib zrkmon.exe zrkscope.exe
#   DIST/sim/  x64/ftd2xx.dll x86/ftd2xx.dll (each with a zrksim.zrk whose
#              statements are commented out) zrksim.h zrksim_client.h
#              README.md scenarios/*.zrk
#   DIST/examples/minimal_host.c  node/*.js
#   DIST/docs/other-languages.md
#
# ZarnikNN.lib is the MSVC-format import library of the build (made with
# LLVM's dlltool; the test msvc_host links a host against it with lld-link
# and runs it).
# The simulator stays in sim/, never next to the driver: a host that finds
# it in its folder would talk to simulated devices instead of FTDI's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
dist=${2:-dist}
case $build in /*) ;; *) build=$root/$build ;; esac
case $dist in /*) ;; *) dist=$root/$dist ;; esac

say() { printf 'dist: %s\n' "$*"; }
die() { printf 'dist: %s\n' "$*" >&2; exit 1; }

rm -rf "$dist"
mkdir -p "$dist/include" "$dist/sim/scenarios" "$dist/examples" "$dist/docs"
cp "$root/include/zarnik.h" "$root/include/zarnik_client.h" "$dist/include/"
cp "$root/sim/zrksim.h" "$root/sim/zrksim_client.h" "$root/sim/README.md" "$dist/sim/"
cp "$root/sim/scenarios/"*.zrk "$dist/sim/scenarios/"
cp "$root/examples/minimal_host.c" "$dist/examples/"
mkdir -p "$dist/examples/node"
cp "$root/examples/node/"*.js "$dist/examples/node/"
cp "$root/docs/other-languages.md" "$dist/docs/"

check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT

# The export names a PE file carries, one per line, sorted.
exports() { "$1-objdump" -p "$2" | awk '/\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/^\t\[/{print $NF} on&&/^$/{on=0}' | sort; }

for arch in x64 x86; do
  if [ $arch = x64 ]; then bits=64 triplet=x86_64-w64-mingw32; else bits=32 triplet=i686-w64-mingw32; fi
  name=Zarnik$bits
  bin=$build/win$bits/bin
  for f in "$bin/$name.dll" "$bin/$name.def" "$bin/zrkmon.exe" "$bin/zrkscope.exe" "$bin/ftd2xx.dll" \
           "$build/win$bits/lib/$name.lib"; do
    [ -f "$f" ] || die "missing $f (run make win$bits)"
  done
  mkdir -p "$dist/$arch" "$dist/sim/$arch"
  cp "$bin/$name.dll" "$bin/zrkmon.exe" "$bin/zrkscope.exe" "$build/win$bits/lib/$name.lib" "$dist/$arch/"
  cp "$bin/ftd2xx.dll" "$root/sim/zrksim.zrk" "$dist/sim/$arch/"

  # The export list the DLL was linked with. The 32-bit one names the
  # stdcall decorations (INITIALISE@4) that the header's declarations link
  # against; -k makes the import library import them undecorated, as the
  # DLL exports them.
  cp "$bin/$name.def" "$dist/$arch/$name.def"
  kill_at=()
  [ $bits = 32 ] && kill_at=(-k)
  "$triplet-dlltool" -d "$dist/$arch/$name.def" -l "$dist/$arch/lib$name.a" "${kill_at[@]}"

  # The list must be what the DLL exports.
  listed=$(awk '/^EXPORTS/{on=1;next} on&&NF{n=$1; gsub(/"/,"",n); sub(/@.*/,"",n); print n}' "$dist/$arch/$name.def" | sort)
  [ "$listed" = "$(exports "$triplet" "$dist/$arch/$name.dll")" ] || die "$name.def does not match the exports of $name.dll"

  # A host links against the SDK alone and imports the undecorated names.
  "$triplet-gcc" -std=c99 -Wall -Wextra -Werror -I "$dist/include" "$dist/examples/minimal_host.c" \
    -L "$dist/$arch" -l"$name" -o "$check/minimal_host_$arch.exe"
  imported=$("$triplet-objdump" -p "$check/minimal_host_$arch.exe" |
             awk -v dll="$name.dll" '$0 ~ "DLL Name: "dll {on=1;next} on&&/DLL Name:/{on=0} on&&NF==3&&$2~/^[0-9]+$/{print $3}')
  [ -n "$imported" ] || die "the example does not import $name.dll"
  if grep -q @ <<<"$imported"; then die "the example imports decorated names from $name.dll"; fi
  say "$arch: $name.dll, $name.def, lib$name.a (the example links), $name.lib, zrkmon.exe, zrkscope.exe, sim/$arch/ftd2xx.dll"
done

say "SDK in $dist"
(cd "$dist" && find . -type f | sort | sed 's|^\./|  |')
