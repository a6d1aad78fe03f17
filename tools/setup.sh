#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine and makes
# a private Wine prefix with the null graphics driver (and one with the X11
# driver for the window tests). Idempotent: every
# step checks first and says what it does.
set -euo pipefail

prefix_dir=${1:-build/wineprefix}

say() { printf 'setup: %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

need_pkgs=()
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || need_pkgs+=("$1"); }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "adding the i386 architecture (for wine32)"
  as_root dpkg --add-architecture i386
  apt_stale=1
fi

for p in cmake make ninja-build g++ clang libgtest-dev libbenchmark-dev \
         g++-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32 \
         g++-mingw-w64-i686-posix g++-mingw-w64-i686-win32 \
         binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 \
         wine wine64 wine32:i386 python3 \
         xvfb x11-apps imagemagick xdotool; do
  want "$p"
done
# GoogleTest sources are cross-compiled for the Windows tests.
[ -d /usr/src/googletest ] || need_pkgs+=(googletest)
# libFuzzer and the sanitizer runtimes ship with clang's runtime package.
clang_major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1 || true)
if [ -n "${clang_major:-}" ]; then want "libclang-rt-${clang_major}-dev"; fi

if [ ${#need_pkgs[@]} -gt 0 ]; then
  say "installing: ${need_pkgs[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${need_pkgs[@]}"
  if [ -z "${clang_major:-}" ]; then
    clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
    want "libclang-rt-${clang_major}-dev"
    as_root apt-get install -y -q --no-install-recommends "libclang-rt-${clang_major}-dev" || true
  fi
else
  say "all packages present"
fi

wine64_bin=$(command -v wine64 || echo /usr/lib/wine/wine64)
mkdir -p "$(dirname "$prefix_dir")"
prefix_abs=$(cd "$(dirname "$prefix_dir")" && pwd)/$(basename "$prefix_dir")
export WINEPREFIX="$prefix_abs" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix_abs/.zrk-ready" ]; then
  say "creating the Wine prefix $prefix_abs (null graphics driver)"
  rm -rf "$prefix_abs"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver -w || true
  # The first program after the key is set may still see the old driver.
  wine cmd /c exit >/dev/null 2>&1 || true
  wineserver -w || true
  touch "$prefix_abs/.zrk-ready"
else
  say "Wine prefix ready: $prefix_abs"
fi

# zrkscope's tests and make scope draw on an X display, so they need a
# prefix that keeps Wine's default X11 driver; one of its own, beside.
x11_prefix=$prefix_abs-x11
if [ ! -f "$x11_prefix/.zrk-ready" ]; then
  say "creating the Wine prefix $x11_prefix (X11 graphics driver)"
  rm -rf "$x11_prefix"
  WINEPREFIX="$x11_prefix" DISPLAY= wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX="$x11_prefix" wineserver -w || true
  touch "$x11_prefix/.zrk-ready"
else
  say "Wine prefix ready: $x11_prefix"
fi
