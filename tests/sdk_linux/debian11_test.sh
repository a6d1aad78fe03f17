#!/usr/bin/env bash
# The Linux archive on Debian 11 (bullseye, glibc 2.31), the oldest system
# it is made for: inside a Debian 11 root, the example host is built with
# Debian 11's own compiler through pkg-config and run against the
# simulator, zrkmon runs its checks and a short run in two delivery modes,
# and a program linked as the shipped ones are throws and catches.
#
#   debian11_test.sh ARCHIVE_DIR CACHE_DIR [PROGRAM...]
#
# ARCHIVE_DIR holds zrk-driver-<version>-linux-x86_64.tar.gz; PROGRAM
# (optional) are further programs to run inside, each must exit 0.
# CACHE_DIR/root is the root: bootstrapped once (debootstrap
# --variant=minbase bullseye, from the Debian mirror of this machine's apt
# sources, or ZRK_DEBIAN_MIRROR), with gcc and pkg-config installed; later
# runs reuse it and work in a fresh folder inside. Delete CACHE_DIR to
# bootstrap again.
#
# A Debian package of the driver (zrk-driver_<version>_amd64.deb), when
# ZRK_DEB names one: it is installed in the root with apt and the example
# is built against the installed files (check_package below).
#
# Needs root (or sudo without a password) for debootstrap and chroot, and
# works where the caller is itself in a chroot: everything mounted under
# the root is unmounted on every way out, innermost first.
set -euo pipefail
export LC_ALL=C

archives=$1 cache=$(realpath -m "$2")
shift 2
programs=("$@")
suite=bullseye
root=$cache/root
packages="gcc libc6-dev pkg-config"

say() { printf 'debian11: %s\n' "$*"; }
die() { printf 'debian11: %s\n' "$*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || die "needs root, or sudo without a password, to bootstrap and enter a Debian 11 root"
  exec sudo -n --preserve-env=ZRK_DEB,ZRK_DEBIAN_MIRROR,http_proxy,https_proxy,no_proxy "$0" "$archives" "$cache" "${programs[@]}"
fi
command -v debootstrap >/dev/null || die "debootstrap is not installed (make setup installs it)"

main=$(ls "$archives"/zrk-driver-*-linux-x86_64.tar.gz)
base=$(basename "$main" .tar.gz)

mounts_under() { awk -v r="$1" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r; }
unmount_all() {
  local m
  for m in $(mounts_under "$root"); do umount "$m" 2>/dev/null || umount -l "$m"; done
}
# What a program in the root needs: /proc (zrkmon finds its folder
# there), /dev and /dev/pts (apt's log), and a /dev/shm of its own (the /dev bind is made private
# first, so that it never shows up on this machine's /dev/shm).
mount_all() {
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount --make-private "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount --make-private "$root/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
}
# This machine's apt settings (proxy, Acquire), name resolution; the
# root's own sources name the Debian 11 suite.
copy_host_config() {
  local d
  for d in apt.conf.d auth.conf.d; do
    [ -d /etc/apt/$d ] && mkdir -p "$root/etc/apt/$d" && cp -rn /etc/apt/$d/. "$root/etc/apt/$d/"
  done
  [ -f /etc/apt/apt.conf ] && cp -n /etc/apt/apt.conf "$root/etc/apt/"
  rm -f "$root/etc/resolv.conf" "$root/etc/hosts"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  cp -L /etc/hosts "$root/etc/hosts"
}
inside() {   # COMMAND... in the root, bounded
  timeout -k 10 "${limit:-120}" chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
    HOME=/root LC_ALL=C DEBIAN_FRONTEND=noninteractive \
    ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} ${no_proxy:+no_proxy=$no_proxy} \
    "$@"
}

mirror() {
  if [ -n "${ZRK_DEBIAN_MIRROR:-}" ]; then echo "$ZRK_DEBIAN_MIRROR"; return; fi
  # The Debian archive this machine installs from (its main suite, not
  # -security or -updates): it carries Debian 11 as well.
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
    awk '$2 !~ /-/ && $1 !~ /security/ { print $1; exit }'
}

bootstrap() {
  local url
  url=$(mirror)
  [ -n "$url" ] || die "no Debian mirror in this machine's apt sources (set ZRK_DEBIAN_MIRROR)"
  unmount_all
  rm -rf --one-file-system "$root"
  say "bootstrapping Debian 11 ($suite) from $url into $root"
  if ! timeout -k 10 900 debootstrap --variant=minbase "$suite" "$root" "$url" >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    die "could not bootstrap Debian 11 from $url (no network, or no mirror there?); log: $cache/debootstrap.log"
  fi
  mount_all
  copy_host_config
  limit=600 inside apt-get update -q || die "apt-get update failed in the Debian 11 root"
  limit=900 inside apt-get install -y -q --no-install-recommends $packages ||
    die "could not install $packages in the Debian 11 root"
  inside apt-get clean
  unmount_all
  echo "$suite: $packages" >"$root/.zrk-ready"
}

# Builds the example with the root's gcc and runs it against the
# simulator, the driver found as FLAGS and LD_LIBRARY_PATH say.
run_example() {   # WHERE PKG_CONFIG_PATH LD_LIBRARY_PATH
  local where=$1 out
  inside sh -c "cd '$where' && PKG_CONFIG_PATH='$2' cc -std=c11 -Wall -Wextra -Werror \
    examples/minimal_host_linux.c \$(PKG_CONFIG_PATH='$2' pkg-config --cflags --libs zarnik) -o host" ||
    die "the example host did not build on Debian 11"
  out=$(inside env LD_LIBRARY_PATH="$3" ZRKSIM_SCENARIO="$sdk/sim/scenarios/demo.zrk" "$where/host") ||
    { echo "$out"; die "the example host failed on Debian 11"; }
  echo "$out"
  grep -q '^devices: 2' <<<"$out" || die "not the demo's two devices"
  grep -q '^gain: 10$' <<<"$out" || die "not the demo's gain"
  grep -Eq '^samples in 2 s: [1-9]' <<<"$out" || die "no samples"
}

# The Debian package: installed with apt, the example built through the
# installed zarnik.pc, run with the installed library and the archive's
# simulator.
check_package() {   # DEB
  local deb=/root/zrk-test/$(basename "$1")
  cp "$1" "$root$deb"
  limit=300 inside apt-get install -y -q --no-install-recommends "$deb" || die "apt install $deb failed"
  run_example "$sdk" "" "$sdk/sim"
  limit=300 inside apt-get remove -y -q "$(dpkg-deb -f "$1" Package)" || die "could not remove the package again"
}

check_zrkmon() {
  local out mode
  out=$(inside env ZRKSIM_SCENARIO="$sdk/sim/scenarios/demo.zrk" LD_LIBRARY_PATH="$sdk/sim" "$sdk/bin/zrkmon" --version) ||
    { echo "$out"; die "zrkmon --version failed on Debian 11"; }
  echo "$out"
  grep -q "^driver: libzarnik.so 2\." <<<"$out" || die "zrkmon did not load the archive's driver"
  for mode in --queue --cross-thread; do
    out=$(inside env ZRKSIM_SCENARIO="$sdk/sim/scenarios/demo.zrk" LD_LIBRARY_PATH="$sdk/sim" \
      "$sdk/bin/zrkmon" --time 2 --quiet $mode --csv /root/zrk-test/run.csv) ||
      { echo "$out"; die "zrkmon $mode failed on Debian 11"; }
    echo "$out"
    grep -q "devices 2" <<<"$out" || die "zrkmon $mode: not the demo's two devices"
    grep -Eq '^  total +[1-9]' <<<"$out" || die "zrkmon $mode: no samples"
  done
}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$(cat "$root/.zrk-ready" 2>/dev/null)" != "$suite: $packages" ]; then
  bootstrap
else
  say "reusing the Debian 11 root $root"
fi
mount_all
copy_host_config
say "$(inside ldd --version | head -n 1), $(inside cc --version | head -n 1)"

rm -rf --one-file-system "$root/root/zrk-test"
mkdir -p "$root/root/zrk-test"
tar -xzf "$main" -C "$root/root/zrk-test"
sdk=/root/zrk-test/$base

run_example "$sdk" "$sdk/lib/pkgconfig" "$sdk/lib:$sdk/sim"
check_zrkmon
for program in "${programs[@]}"; do
  cp "$program" "$root/root/zrk-test/"
  inside "/root/zrk-test/$(basename "$program")" || die "$(basename "$program") failed on Debian 11"
done
if [ -n "${ZRK_DEB:-}" ]; then
  check_package "$ZRK_DEB"
fi
say "the archive's example host, zrkmon and ${#programs[@]} program(s) ran on Debian 11"
