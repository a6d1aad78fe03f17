#!/usr/bin/env python3
"""libzarnik.so exports exactly the functions include/zarnik.h declares, and
needs no library beyond the system's C, thread, loader and math libraries.

usage: exports_test.py NM READELF HEADER LIBRARY
"""
import re
import subprocess
import sys

SYSTEM_LIBRARIES = {"libc.so.6", "libpthread.so.0", "libdl.so.2", "libm.so.6", "ld-linux-x86-64.so.2",
                    "ld-linux-aarch64.so.1"}


def header_exports(path):
    text = open(path, encoding="utf-8").read()
    return set(re.findall(r"^ZRK_IMPORT [^(]*?ZRK_CALL (\w+)\(", text, re.M))


def library_exports(nm, path):
    out = subprocess.run([nm, "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in ("T", "W", "D", "B", "R", "V", "i"):
            names.add(fields[2].split("@")[0])
    return names


def needed(readelf, path):
    out = subprocess.run([readelf, "-d", path], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def main():
    nm, readelf, header, library = sys.argv[1:5]
    declared = header_exports(header)
    exported = library_exports(nm, library)
    failures = []
    if len(declared) != 23:
        failures.append(f"the header declares {len(declared)} exports, not 23: {sorted(declared)}")
    if exported != declared:
        failures.append(f"exported but not declared: {sorted(exported - declared)}; "
                        f"declared but not exported: {sorted(declared - exported)}")
    extra = needed(readelf, library) - SYSTEM_LIBRARIES
    if extra:
        failures.append(f"libraries beyond the system's: {sorted(extra)}")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"{len(exported)} exports, as declared; needed: {sorted(needed(readelf, library))}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
