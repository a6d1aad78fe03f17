#!/usr/bin/env bash
# The Linux SDK of one architecture, as two archives beside the Windows
# ones (the Windows SDK's tree is DIST itself, so this tree stays out of it):
#
#   tools/dist-linux.sh BUILD DIST [ARCH]
#
# ARCH x86_64 (the default) takes the native build (BUILD/native), aarch64
# the cross build (BUILD/aarch64), whose files the cross binutils handle.
#
#   DIST/zrk-driver-<version>-linux-ARCH.tar.gz          the tree, in a folder of that name
#   DIST/zrk-driver-<version>-linux-ARCH-symbols.tar.gz  the debug information
#
#   include/zarnik.h zarnik_client.h
#   bin/zrkmon (it loads the driver from its own folder, so
#              bin/libzarnik.so links to ../lib/libzarnik.so.2)
#   lib/libzarnik.so.<version>, libzarnik.so.<major> -> it (the soname), libzarnik.so -> libzarnik.so.<major>
#   lib/pkgconfig/zarnik.pc  lib/cmake/Zarnik/ (ZarnikConfig.cmake, ...Version.cmake)
#   lib/udev/rules.d/60-zrk.rules  share/man/man1/zrkmon.1  share/bash-completion/completions/zrkmon
#   sim/libftd2xx.so zrksim.zrk (statements commented out) zrksim.h zrksim_client.h README.md scenarios/*.zrk
#   bindings/python/ csharp/ node/ (tools/dist-bindings.sh)
#   examples/minimal_host_linux.c
#   docs/host-guide.md other-languages.md simulator.md
#   README.md (tools/sdk/README-linux.md) LICENSE CHANGELOG.md
#
# The libraries and zrkmon are stripped; X.debug in the symbols archive sits at X's
# path, and X names it (with its checksum) in a .gnu_debuglink section.
# The simulator stays in sim/, never next to the driver, which loads a
# libftd2xx.so beside itself first.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
dist=${2:-dist}
arch=${3:-x86_64}
case $build in /*) ;; *) build=$root/$build ;; esac
case $dist in /*) ;; *) dist=$root/$dist ;; esac

say() { printf 'dist-linux: %s\n' "$*"; }
die() { printf 'dist-linux: %s\n' "$*" >&2; exit 1; }

case $arch in
x86_64) from=$build/native tools= make_target=native arch_name=x86-64 ;;
aarch64) from=$build/aarch64 tools=aarch64-linux-gnu- make_target=aarch64 arch_name=aarch64 ;;
*) die "no Linux build for the architecture $arch (x86_64, aarch64)" ;;
esac
major=$(sed -n 's/^#define ZRK_VERSION_MAJOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
minor=$(sed -n 's/^#define ZRK_VERSION_MINOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
[ -n "$major" ] && [ -n "$minor" ] || die "no ZRK_VERSION_MAJOR/MINOR in include/zarnik.h"
version=$major.$minor
so=libzarnik.so.$version
for f in "$from/lib/$so" "$from/bin/libftd2xx.so" "$from/bin/zrkmon"; do
  [ -f "$f" ] || die "missing $f (run make $make_target)"
done

base=zrk-driver-$version-linux-$arch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/stage/$base
rm -f "$dist/$base.tar.gz" "$dist/$base-symbols.tar.gz"
mkdir -p "$dist" "$tree/bin" "$tree/include" "$tree/lib/pkgconfig" "$tree/lib/cmake/Zarnik" "$tree/sim/scenarios" \
         "$tree/bindings/python" "$tree/bindings/csharp" "$tree/bindings/node" "$tree/examples" "$tree/docs" \
         "$tree/lib/udev/rules.d" "$tree/share/man/man1" "$tree/share/bash-completion/completions"
cp "$root/include/zarnik.h" "$root/include/zarnik_client.h" "$tree/include/"
cp "$from/lib/$so" "$tree/lib/"
ln -s "$so" "$tree/lib/libzarnik.so.$major"
ln -s "libzarnik.so.$major" "$tree/lib/libzarnik.so"
cp "$from/bin/zrkmon" "$tree/bin/"
ln -s "../lib/libzarnik.so.$major" "$tree/bin/libzarnik.so"
sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch_name/g" "$root/tools/sdk/zarnik-linux.pc.in" >"$tree/lib/pkgconfig/zarnik.pc"
cp "$root/tools/sdk/ZarnikConfig.cmake" "$tree/lib/cmake/Zarnik/"
sed -e "s/@VERSION@/$version/g" -e "s/@MAJOR@/$major/g" "$root/tools/sdk/ZarnikConfigVersion.cmake.in" \
  >"$tree/lib/cmake/Zarnik/ZarnikConfigVersion.cmake"
cp "$from/bin/libftd2xx.so" "$root/sim/zrksim.zrk" "$root/sim/zrksim.h" "$root/sim/zrksim_client.h" \
   "$root/sim/README.md" "$tree/sim/"
cp "$root/sim/scenarios/"*.zrk "$tree/sim/scenarios/"
bash "$root/tools/dist-bindings.sh" "$tree"
cp "$root/examples/minimal_host_linux.c" "$tree/examples/"
cp "$root/docs/host-guide.md" "$root/docs/other-languages.md" "$root/docs/simulator.md" "$tree/docs/"
cp "$root/tools/sdk/README-linux.md" "$tree/README.md"
cp "$root/LICENSE" "$root/CHANGELOG.md" "$tree/"
cp "$root/tools/linux/60-zrk.rules" "$tree/lib/udev/rules.d/"
cp "$root/tools/linux/zrkmon.1" "$tree/share/man/man1/"
cp "$root/tools/linux/zrkmon.bash-completion" "$tree/share/bash-completion/completions/zrkmon"

# Debug information apart, linked from the stripped library.
symbols=$work/symbols/$base
for rel in "lib/$so" sim/libftd2xx.so bin/zrkmon; do
  f=$tree/$rel
  mkdir -p "$symbols/$(dirname "$rel")"
  "${tools}objcopy" --only-keep-debug "$f" "$symbols/$rel.debug"
  "${tools}strip" --strip-unneeded "$f"
  cp "$symbols/$rel.debug" "$f.debug"
  (cd "$(dirname "$f")" && "${tools}objcopy" --add-gnu-debuglink="$(basename "$f").debug" "$(basename "$f")")
  rm "$f.debug"
done

# The exports the header declares, and no others.
want=$(sed -n 's/^ZRK_IMPORT [^(]*ZRK_CALL \**\([A-Z]*\)(.*/\1/p' "$root/include/zarnik.h" | sort)
have=$("${tools}nm" -D --defined-only "$tree/lib/$so" | awk '$2 == "T" {print $3}' | sort)
[ "$want" = "$have" ] || die "libzarnik.so exports $(echo $have) but the header declares $(echo $want)"

# Entries in a fixed order, owned by root, dated by the last commit.
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
pack() { tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -C "$1" -czf "$2" "$3"; }
pack "$work/stage" "$dist/$base.tar.gz" "$base"
pack "$work/symbols" "$dist/$base-symbols.tar.gz" "$base"
say "archives: $base.tar.gz, $base-symbols.tar.gz"
(cd "$tree" && find . -type f | sort | sed 's|^\./|  |')

# --- The Python package's wheel for this architecture, beside the
# archives, carrying the archive's stripped library (tools/dist-wheel.sh):
#   DIST/zarnik-<version>-py3-none-manylinux_2_31_ARCH.whl
bash "$root/tools/dist-wheel.sh" "manylinux_2_31_$arch" "$tree/lib/libzarnik.so" "$dist"
