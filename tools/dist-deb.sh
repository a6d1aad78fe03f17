#!/usr/bin/env bash
# The Debian package of one architecture, made from the build's install
# rules (cmake/install-linux.cmake):
#
#   tools/dist-deb.sh BUILD DIST [ARCH]
#
# ARCH x86_64 (the default) takes the native build (BUILD/native) and makes
# DIST/zrk-driver_<version>_amd64.deb, aarch64 the cross build
# (BUILD/aarch64) and DIST/zrk-driver_<version>_arm64.deb.
#
# The tree is `cmake --install BUILD/... --prefix /usr --strip` into a
# staging root (libraries in /usr/lib/<triplet>), and then what a Debian
# package adds: the man page and the changelog compressed, the copyright
# file, the shlibs file that tells dpkg-shlibdeps which package provides
# libzarnik.so.2, the loader cache trigger, the scripts that make udev
# read the rule, and a control file whose dependencies are read off the
# binaries (the newest symbol version each needs of the C library and
# of the C++ runtime).
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
dist=${2:-dist}
arch=${3:-x86_64}
case $build in /*) ;; *) build=$root/$build ;; esac
case $dist in /*) ;; *) dist=$root/$dist ;; esac

say() { printf 'dist-deb: %s\n' "$*"; }
die() { printf 'dist-deb: %s\n' "$*" >&2; exit 1; }

case $arch in
x86_64) from=$build/native deb_arch=amd64 triplet=x86_64-linux-gnu tools='' make_target=native ;;
aarch64) from=$build/aarch64 deb_arch=arm64 triplet=aarch64-linux-gnu tools=aarch64-linux-gnu- make_target=aarch64 ;;
*) die "no Linux build for the architecture $arch (x86_64, aarch64)" ;;
esac
[ -f "$from/cmake_install.cmake" ] || die "no build in $from (run make $make_target)"

major=$(sed -n 's/^#define ZRK_VERSION_MAJOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
minor=$(sed -n 's/^#define ZRK_VERSION_MINOR \([0-9]*\).*/\1/p' "$root/include/zarnik.h")
[ -n "$major" ] && [ -n "$minor" ] || die "no ZRK_VERSION_MAJOR/MINOR in include/zarnik.h"
version=$major.$minor
deb=zrk-driver_${version}_$deb_arch.deb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg=$work/pkg
DESTDIR=$pkg cmake --install "$from" --prefix /usr --strip >"$work/install.txt" ||
  { cat "$work/install.txt"; die "cmake --install failed"; }
libdir=usr/lib/$triplet
[ -f "$pkg/$libdir/libzarnik.so.$version" ] ||
  die "cmake --install put no $libdir/libzarnik.so.$version (is the build's ZRK_INSTALL_LIBDIR lib/$triplet?)"

# What Debian's policy asks of every package's files.
doc=$pkg/usr/share/doc/zrk-driver
gzip -9n "$pkg/usr/share/man/man1/zrkmon.1"
mv "$doc/CHANGELOG.md" "$doc/changelog"
gzip -9n "$doc/changelog"
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: zrk-driver"
  echo
  echo "Files: *"
  echo "License: MIT"
  sed -e 's/^$/./' -e 's/^/ /' "$root/LICENSE"
} >"$doc/copyright"
rm "$doc/LICENSE"

# The package's dependencies: the C library (libc6) and, for what links
# it dynamically, the C++ runtime (libstdc++6) and libgcc (libgcc-s1), each
# at least at the newest symbol version a binary of the package needs.
binaries=("$pkg/$libdir/libzarnik.so.$version" "$pkg/$libdir/zrk-driver/zrkmon"
          "$pkg/$libdir/zrk-driver/sim/libftd2xx.so")
newest() { # PREFIX: the newest PREFIX_x.y the binaries need, as x.y
  for b in "${binaries[@]}"; do "${tools}objdump" -T "$b"; done |
    grep -o "($1_[0-9.]*)" | tr -d '()' | sed "s/^$1_//" | sort -V | tail -1
}
needed=$(for b in "${binaries[@]}"; do "${tools}readelf" -d "$b"; done | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
depends="libc6 (>= $(newest GLIBC))"
if grep -qx 'libstdc++.so.6' <<<"$needed"; then
  # The GCC release whose libstdc++6 first has that symbol version
  # (Debian numbers the package by it); up to 3.4.28 that of Debian 11.
  glibcxx=$(newest GLIBCXX)
  case $glibcxx in
  3.4.[0-9] | 3.4.1[0-9] | 3.4.2[0-8]) gcc=10 ;;
  3.4.29) gcc=11 ;;
  3.4.30) gcc=12 ;;
  3.4.31) gcc=13 ;;
  3.4.32) gcc=14 ;;
  *) die "which libstdc++6 has GLIBCXX_$glibcxx? (add it to this list)" ;;
  esac
  depends="$depends, libstdc++6 (>= $gcc)"
fi
if grep -qx 'libgcc_s.so.1' <<<"$needed"; then depends="$depends, libgcc-s1 (>= 3.0)"; fi
for lib in $needed; do
  case $lib in
  libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | librt.so.1 | ld-linux-*.so.* | libstdc++.so.6 | libgcc_s.so.1) ;;
  *) die "the package's binaries need $lib, which no dependency provides" ;;
  esac
done

mkdir -p "$pkg/DEBIAN"
installed_kb=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<EOF
Package: zrk-driver
Version: $version
Architecture: $deb_arch
Maintainer: ZRK driver developers <zrk-driver@localhost>
Installed-Size: $installed_kb
Depends: $depends
Section: science
Priority: optional
Description: driver for ZRK USB measurement devices
 libzarnik.so.$major, the driver library for ZRK measurement devices behind
 FTDI USB-serial bridges (reached through FTDI's D2XX library
 libftd2xx.so, installed separately), with its header, pkg-config and
 CMake files; zrkmon, the console monitor (live view, CSV, SVG, device
 commands); a udev rule that lets the user at the seat open ZRK devices
 and keeps the kernel's ftdi_sio driver off them; and a device simulator
 for development machines, in a folder of its own.
EOF
# dpkg-shlibdeps of a package that links the driver reads this.
echo "libzarnik $major zrk-driver (>= $version)" >"$pkg/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$pkg/DEBIAN/triggers"
# udev reads the new rule, and applies it to devices plugged in already
# (all of USB: the interfaces ftdi_sio holds lack the vendor attribute
# that would narrow it); there is no udev inside a container or a
# chroot, and nothing to do.
for script in postinst postrm; do
  cat >"$pkg/DEBIAN/$script" <<'EOF'
#!/bin/sh
set -e
if command -v udevadm >/dev/null 2>&1 && [ -d /run/udev ]; then
  udevadm control --reload-rules || true
  udevadm trigger --subsystem-match=usb || true
fi
EOF
  chmod 755 "$pkg/DEBIAN/$script"
done
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | sort | xargs -d '\n' md5sum) >"$pkg/DEBIAN/md5sums"

# Owned by root, dated by the last commit, whatever the umask.
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
find "$pkg" -type d -exec chmod 755 {} +
find "$pkg" -type f ! -path "*/DEBIAN/*" -exec chmod go-w {} +
chmod 644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/shlibs" "$pkg/DEBIAN/triggers" "$pkg/DEBIAN/md5sums"
find "$pkg" -exec touch -h -d "@$stamp" {} +
mkdir -p "$dist"
rm -f "$dist/$deb"
SOURCE_DATE_EPOCH=$stamp dpkg-deb --root-owner-group -Zxz --build "$pkg" "$dist/$deb" >/dev/null
say "package: $deb (Depends: $depends)"
