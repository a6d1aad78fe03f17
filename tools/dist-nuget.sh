#!/usr/bin/env bash
# The NuGet package of the C# binding, packed with Debian's nuget (Mono)
# from bindings/csharp/Zarnik.nuspec:
#
#   tools/dist-nuget.sh OUT RID=LIBRARY...
#
# RID is a runtime identifier (win-x64, win-x86, linux-x64, linux-arm64)
# and LIBRARY the driver for it (a link followed); make dist names all
# four, a test may name fewer. OUT gets Zarnik.<version>.nupkg:
#
#   lib/net45/Zarnik.dll              the binding, compiled with Mono's mcs
#   runtimes/<rid>/native/<library>   Zarnik64.dll, Zarnik32.dll, libzarnik.so
#   LICENSE, Zarnik.nuspec
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
shift
say() { printf 'dist-nuget: %s\n' "$*"; }
die() { printf 'dist-nuget: %s\n' "$*" >&2; exit 1; }
command -v nuget >/dev/null || die "no nuget (apt-get install nuget)"
command -v mcs >/dev/null || die "no mcs (apt-get install mono-mcs)"

major=$(sed -n 's/^#define ZRK_VERSION_MAJOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
minor=$(sed -n 's/^#define ZRK_VERSION_MINOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
version=$major.$minor.0

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/lib/net45" "$out"
for pair in "$@"; do
  rid=${pair%%=*} library=${pair#*=}
  case $rid in win-x64|win-x86|linux-x64|linux-arm64) ;; *) die "unknown runtime identifier $rid" ;; esac
  [ -f "$library" ] || die "no $library for $rid"
  mkdir -p "$stage/runtimes/$rid/native"
  cp -L "$library" "$stage/runtimes/$rid/native/"
done
[ -d "$stage/runtimes" ] || die "no driver named (RID=LIBRARY)"
mcs -warnaserror+ -target:library -optimize+ -out:"$stage/lib/net45/Zarnik.dll" "$root/bindings/csharp/Zarnik.cs"
sed "s/@VERSION@/$version/" "$root/bindings/csharp/Zarnik.nuspec" >"$stage/Zarnik.nuspec"
cp "$root/LICENSE" "$stage/"
rm -f "$out/Zarnik.$version.nupkg"
# nuget keeps its settings and caches in the home folder: one of its own.
(cd "$stage" && HOME=$stage/home nuget pack Zarnik.nuspec -BasePath . -OutputDirectory "$out" -NoPackageAnalysis \
   -NonInteractive) >"$stage/pack.log" 2>&1 || { cat "$stage/pack.log"; die "nuget pack failed"; }
[ -f "$out/Zarnik.$version.nupkg" ] || { cat "$stage/pack.log"; die "no Zarnik.$version.nupkg"; }
say "Zarnik.$version.nupkg: $(cd "$stage" && find runtimes -type f | sort | tr '\n' ' ')"
