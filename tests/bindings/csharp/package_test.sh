#!/usr/bin/env bash
# The NuGet package under Mono, as a .NET host gets it: packed by
# tools/dist-nuget.sh with the Linux driver of this build, unpacked, the
# test host compiled against the package's lib/net45/Zarnik.dll alone and
# run with no folder given, so that the binding finds the driver in the
# package's runtimes/linux-x64/native.
#
#   package_test.sh DRIVER   (libzarnik.so; the simulator on LD_LIBRARY_PATH)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
driver=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$root/tools/dist-nuget.sh" "$work" "linux-x64=$driver"
package=$(ls "$work"/Zarnik.*.nupkg)
mkdir "$work/package" "$work/host"
unzip -q "$package" -d "$work/package"
for f in lib/net45/Zarnik.dll runtimes/linux-x64/native/libzarnik.so Zarnik.nuspec; do
  [ -f "$work/package/$f" ] || { echo "the package lacks $f"; exit 1; }
done
mcs -warnaserror+ -r:"$work/package/lib/net45/Zarnik.dll" -out:"$work/host/PackageHost.exe" "$here/LinuxHost.cs"
MONO_PATH=$work/package/lib/net45 mono "$work/host/PackageHost.exe" | tee "$work/out.txt"
grep -qx "driver folder: $work/package/runtimes/linux-x64/native" "$work/out.txt" ||
  { echo "the driver did not come from the package's runtimes/linux-x64/native"; exit 1; }
