#!/usr/bin/env python3
"""The Linux archive's files, and its debug information apart.

    check_archive.py SDK SYMBOLS

SDK is the unpacked zrk-driver-<version>-linux-ARCH folder, SYMBOLS the
same folder of the symbols archive. The driver is lib/libzarnik.so.<version>
with the soname libzarnik.so.<major>, and links of those names lead to it.
Each library and zrkmon is stripped and names its
.debug file (at the same path in SYMBOLS) by name and CRC-32, as gdb
checks it; each .debug file has the debug sections the library lost; each
binary is one for the archive's architecture (ARCH). OBJCOPY from the
environment, when set, reads them (the cross binutils of another
architecture).
"""
import os
import struct
import subprocess
import sys
import zlib

sdk, symbols = sys.argv[1], sys.argv[2]
failures = []
folder = os.path.basename(os.path.normpath(sdk))
version = folder.split("-")[2] if folder.count("-") >= 4 else "0.0"
major = version.split(".")[0]
real, soname = "libzarnik.so." + version, "libzarnik.so." + major

EXPECTED = {
    "README.md", "LICENSE", "CHANGELOG.md",
    "include/zarnik.h", "include/zarnik_client.h",
    "bin/zrkmon", "bin/libzarnik.so",
    "lib/libzarnik.so", "lib/" + soname, "lib/" + real, "lib/pkgconfig/zarnik.pc",
    "lib/cmake/Zarnik/ZarnikConfig.cmake", "lib/cmake/Zarnik/ZarnikConfigVersion.cmake",
    "sim/libftd2xx.so", "sim/zrksim.zrk", "sim/zrksim.h", "sim/zrksim_client.h", "sim/README.md",
    "sim/scenarios/demo.zrk",
    "bindings/python/pyproject.toml", "bindings/python/README.md", "bindings/python/zarnik/__init__.py",
    "bindings/python/zarnik/py.typed", "bindings/csharp/Zarnik.cs", "bindings/csharp/Zarnik.csproj",
    "bindings/node/package.json", "bindings/node/zarnik.js", "bindings/node/index.d.ts", "bindings/node/README.md",
    "examples/minimal_host_linux.c",
    "docs/host-guide.md", "docs/other-languages.md", "docs/simulator.md",
    "lib/udev/rules.d/60-zrk.rules", "share/man/man1/zrkmon.1", "share/bash-completion/completions/zrkmon",
}
have = {os.path.relpath(os.path.join(d, f), sdk) for d, _, files in os.walk(sdk) for f in files}
if have != EXPECTED:
    failures.append("files: missing %s, unexpected %s" % (sorted(EXPECTED - have), sorted(have - EXPECTED)))
# The usual chain: the name the linker takes, the soname a linked host
# records, the file; zrkmon loads the driver from its own folder, where
# a link leads to the soname.
LINKS = {"lib/libzarnik.so": soname, "lib/" + soname: real, "bin/libzarnik.so": "../lib/" + soname}
for link, target in LINKS.items():
    path = os.path.join(sdk, link)
    if not os.path.islink(path) or os.readlink(path) != target:
        failures.append("%s is no link to %s" % (link, target))
if os.path.islink(os.path.join(sdk, "lib", real)):
    failures.append("lib/%s is a link, not the library" % real)
dynamic = subprocess.run(["readelf", "-d", os.path.join(sdk, "lib", real)], capture_output=True, text=True).stdout
if "Library soname: [%s]" % soname not in dynamic:
    failures.append("lib/%s does not carry the soname %s" % (real, soname))
# The simulator is never next to the driver: the driver would load it first.
if os.path.exists(os.path.join(sdk, "lib", "libftd2xx.so")):
    failures.append("the simulator lies beside libzarnik.so")


# e_machine of the ELF files of each archive's architecture.
MACHINES = {"x86_64": 62, "aarch64": 183}
arch = folder.rsplit("-linux-", 1)[-1]
if arch not in MACHINES:
    failures.append("the folder %s names no known architecture" % folder)


def machine(path):
    with open(path, "rb") as f:
        head = f.read(20)
    return struct.unpack("<H", head[18:20])[0] if head[:4] == b"\x7fELF" else None


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", path], check=True, capture_output=True, text=True).stdout
    return {word for line in out.splitlines() for word in line.split() if word.startswith(".")}


for rel in ("lib/" + real, "sim/libftd2xx.so", "bin/zrkmon"):
    binary, debug = os.path.join(sdk, rel), os.path.join(symbols, rel + ".debug")
    if not os.path.isfile(debug):
        failures.append("%s: no %s in the symbols archive" % (rel, rel + ".debug"))
        continue
    if arch in MACHINES and machine(binary) != MACHINES[arch]:
        failures.append("%s is no %s binary (ELF machine %s)" % (rel, arch, machine(binary)))
    if ".debug_info" in sections(binary):
        failures.append("%s is not stripped" % rel)
    if ".debug_info" not in sections(debug):
        failures.append("%s.debug holds no debug information" % rel)
    link = subprocess.run([os.environ.get("OBJCOPY") or "objcopy", "--dump-section", ".gnu_debuglink=/dev/stdout", binary, "/dev/null"],
                          capture_output=True).stdout
    name = link.split(b"\0", 1)[0].decode()
    crc = struct.unpack("<I", link[-4:])[0] if len(link) >= 8 else None
    with open(debug, "rb") as f:
        actual = zlib.crc32(f.read()) & 0xFFFFFFFF
    if name != os.path.basename(rel) + ".debug" or crc != actual:
        failures.append("%s links to %r (CRC %s), not to its .debug file (CRC %08x)" % (rel, name, crc, actual))

for f in failures:
    print("FAILED:", f)
print("archive: %d files, %d failures" % (len(have), len(failures)))
sys.exit(1 if failures else 0)
