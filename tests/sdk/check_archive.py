#!/usr/bin/env python3
"""The unpacked SDK archive: what it must hold, what the README lists, and
its binaries' debug information apart.

    check_archive.py OBJDUMP SDK SYMBOLS ARCH README

Every DLL and program of ARCH (x64 or x86) in SDK carries no debug sections
and a .gnu_debuglink naming NAME.debug with its CRC-32; SYMBOLS (the symbols
archive, unpacked) holds that file at the binary's own path, with that CRC
and the debug sections. The README's listing of dist/ names exactly the
files of the archive.
"""
import os
import re
import subprocess
import sys
import zlib

REQUIRED = """README.md LICENSE CHANGELOG.md include/zarnik.h docs/host-guide.md docs/other-languages.md
docs/simulator.md lib/cmake/Zarnik/ZarnikConfig.cmake lib/cmake/Zarnik/ZarnikConfigVersion.cmake
lib/pkgconfig/zarnik64.pc lib/pkgconfig/zarnik32.pc bindings/python/pyproject.toml bindings/python/zarnik/__init__.py
bindings/python/zarnik/py.typed bindings/csharp/Zarnik.cs bindings/csharp/Zarnik.csproj
bindings/node/package.json bindings/node/zarnik.js bindings/node/index.d.ts""".split()

problems = []


def sections(objdump, path):
    out = subprocess.run([objdump, "-h", path], check=True, capture_output=True, text=True).stdout
    return [m.group(1) for m in re.finditer(r"^\s*\d+\s+(\S+)\s", out, re.M)]


def debuglink(objdump, path):
    """(name, crc) of the binary's .gnu_debuglink section."""
    out = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", path], check=True, capture_output=True,
                         text=True).stdout
    data = b""
    for line in out.splitlines():
        m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})", line + " ")
        if m:
            data += bytes.fromhex(m.group(1).replace(" ", ""))
    if b"\0" not in data or len(data) < 8:
        return None, None
    name = data[:data.index(b"\0")].decode()
    return name, int.from_bytes(data[-4:], "little")


def check_binaries(objdump, sdk, symbols, arch):
    binaries = []
    for folder in (arch, os.path.join("sim", arch)):
        for name in sorted(os.listdir(os.path.join(sdk, folder))):
            if name.lower().endswith((".dll", ".exe")):
                binaries.append(os.path.join(folder, name))
    if not binaries:
        problems.append("no binaries of %s in the archive" % arch)
    for rel in binaries:
        path = os.path.join(sdk, rel)
        debug = [s for s in sections(objdump, path) if s.startswith(".debug")]
        if debug:
            problems.append("%s is not stripped: %s" % (rel, " ".join(debug)))
        name, crc = debuglink(objdump, path)
        if name is None:
            problems.append("%s has no .gnu_debuglink" % rel)
            continue
        target = os.path.join(symbols, os.path.dirname(rel), name)
        if not os.path.isfile(target):
            problems.append("%s links to %s, which the symbols archive lacks" % (rel, os.path.join(os.path.dirname(rel), name)))
            continue
        with open(target, "rb") as f:
            actual = zlib.crc32(f.read()) & 0xFFFFFFFF
        if actual != crc:
            problems.append("%s: the CRC in its link (%08x) is not that of %s (%08x)" % (rel, crc, name, actual))
        if ".debug_info" not in sections(objdump, target):
            problems.append("%s holds no .debug_info" % name)
        print("%s -> %s (crc %08x)" % (rel, name, crc))


def readme_listing(readme):
    """The files and folders the README's listing of dist/ names."""
    text = open(readme, encoding="utf-8").read()
    files, folders = set(), set()
    for line in text.splitlines():
        if not line.startswith("dist/"):
            continue
        # Files are apart by two spaces; three or more start the description.
        names = re.split(r" {3,}", line.rstrip(), maxsplit=1)[0].split()
        first = names[0][len("dist/"):]
        if first.endswith("/"):
            base = first
            if len(names) == 1:
                folders.add(first.rstrip("/"))
        else:
            files.add(first)
            base = os.path.dirname(first) + "/" if "/" in first else ""
        for name in names[1:]:
            files.add(base + name)
    return files, folders


def check_listing(sdk, readme):
    present = set()
    for folder, _, names in os.walk(sdk):
        for name in names:
            present.add(os.path.relpath(os.path.join(folder, name), sdk).replace(os.sep, "/"))
    for rel in REQUIRED:
        if rel not in present:
            problems.append("the archive lacks %s" % rel)
    files, folders = readme_listing(readme)
    if not files:
        problems.append("no listing of dist/ in %s" % readme)
    for rel in sorted(files - present):
        problems.append("the README lists dist/%s, which the archive lacks" % rel)
    for rel in sorted(folders):
        if not os.path.isdir(os.path.join(sdk, rel)):
            problems.append("the README lists dist/%s/, which the archive lacks" % rel)
    for rel in sorted(present - files):
        if not any(rel.startswith(folder + "/") for folder in folders):
            problems.append("the archive holds %s, which the README's listing does not name" % rel)


def main():
    objdump, sdk, symbols, arch, readme = sys.argv[1:6]
    check_binaries(objdump, sdk, symbols, arch)
    check_listing(sdk, readme)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
