#!/usr/bin/env python3
"""The shipped Linux binaries need nothing that glibc 2.31 lacks.

    glibc_test.py READELF FILE...

A library or program that needs a symbol version its system's glibc lacks
does not load ("version `GLIBC_2.34' not found"). The driver, the
simulator and zrkmon are meant for glibc 2.31 and later (Debian 11,
Ubuntu 20.04, RHEL 9, Raspberry Pi OS bullseye): every version they need
is read from their dynamic sections (the versions each needed library
must define, and the version each imported symbol is bound to) and held
against the allow-list below. The C++ runtime and libgcc are linked in,
so no GLIBCXX_, CXXABI_ or GCC_ version may appear, nor libstdc++ or
libgcc_s among the needed libraries.
"""
import re
import subprocess
import sys

# The newest version of each family that every supported system has;
# a family not listed may not be needed at all.
NEWEST = {"GLIBC": (2, 31)}
# The libraries of glibc 2.31 the binaries may need.
LIBRARIES = re.compile(r"^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-[a-z0-9-]+\.so\.[0-9])$")


def readelf(tool, option, path):
    return subprocess.run([tool, "-W", option, path], check=True, capture_output=True, text=True).stdout


def needed_versions(tool, path):
    """(library, version) pairs of the version-needs section."""
    pairs, library = [], None
    for line in readelf(tool, "-V", path).splitlines():
        m = re.search(r"File: (\S+)\s+Cnt:", line)
        if m:
            library = m.group(1)
            continue
        m = re.search(r"Name: (\S+)\s+Flags:", line)
        if m and library:
            pairs.append((library, m.group(1)))
    return pairs


def imported_symbols(tool, path):
    """(symbol, version) of every undefined symbol with a version."""
    found = []
    for line in readelf(tool, "--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND" and "@" in fields[7]:
            name, version = re.split(r"@+", fields[7])[:2]
            found.append((name, version.split()[0]))
    return found


def refused(version):
    """Why VERSION is not allowed, or None."""
    m = re.fullmatch(r"([A-Z]+)_([0-9.]+)", version)
    if not m:
        return "not a version this test knows"
    family, number = m.group(1), tuple(int(n) for n in m.group(2).split("."))
    if family not in NEWEST:
        return "no %s_ version may be needed (that runtime is linked in)" % family
    if number > NEWEST[family]:
        return "newer than %s_%s" % (family, ".".join(map(str, NEWEST[family])))
    return None


def main():
    tool, files = sys.argv[1], sys.argv[2:]
    failures = 0
    for path in files:
        needs = needed_versions(tool, path)
        imports = imported_symbols(tool, path)
        if not needs or not imports:
            print("%s: no version needs or versioned imports found (readelf's listing changed?)" % path)
            failures += 1
            continue
        for library, version in needs:
            why = refused(version)
            if why:
                users = sorted(n for n, v in imports if v == version)
                print("%s needs %s from %s (%s): %s" % (path, version, library, why, " ".join(users) or "-"))
                failures += 1
        libraries = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf(tool, "-d", path))
        for library in libraries:
            if not LIBRARIES.match(library):
                print("%s needs %s, which is not one of glibc's libraries" % (path, library))
                failures += 1
        newest = max((v for _, v in needs if v.startswith("GLIBC_")),
                     key=lambda v: tuple(int(n) for n in v[6:].split(".")))
        print("%s: %d versioned imports, newest %s; needs %s" % (path, len(imports), newest, " ".join(libraries)))
    if failures:
        print("%d problem(s)" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
