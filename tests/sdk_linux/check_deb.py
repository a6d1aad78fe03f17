#!/usr/bin/env python3
"""The Debian package's metadata and files, as dpkg-deb reads them.

    check_deb.py PACKAGE.deb VERSION DEB_ARCH TRIPLET

The control fields (name, version, architecture, the C library it
depends on), the maintainer scripts and the shlibs file; every file and
link of the package, their owners and modes; the simulator in a folder
of its own, never beside the driver (which loads a libftd2xx.so beside
itself first).
"""
import os
import re
import subprocess
import sys

deb, version, deb_arch, triplet = sys.argv[1:5]
major = version.split(".")[0]
failures = []


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args, deb], check=True, capture_output=True, text=True).stdout


if os.path.basename(deb) != "zrk-driver_%s_%s.deb" % (version, deb_arch):
    failures.append("the file is %s, not zrk-driver_%s_%s.deb" % (os.path.basename(deb), version, deb_arch))

fields = {}
for line in dpkg_deb("--field").splitlines():
    if line and not line[0].isspace() and ":" in line:
        key, value = line.split(":", 1)
        fields[key] = value.strip()
for key, want in (("Package", "zrk-driver"), ("Version", version), ("Architecture", deb_arch)):
    if fields.get(key) != want:
        failures.append("%s: %r, not %r" % (key, fields.get(key), want))
for key in ("Maintainer", "Installed-Size", "Section", "Priority", "Description"):
    if not fields.get(key):
        failures.append("no %s field" % key)
if not re.search(r"(^|, )libc6 \(>= 2\.[0-9]+\)", fields.get("Depends", "")):
    failures.append("Depends names no libc6 (>= 2.x): %r" % fields.get("Depends"))

info = dpkg_deb("--info")
for member in ("control", "md5sums", "shlibs", "triggers", "postinst", "postrm"):
    if not re.search(r"^\s+\d+ bytes,\s+\d+ lines\s+\*?\s+%s\b" % member, info, re.M):
        failures.append("the control archive lacks %s" % member)
for script in ("postinst", "postrm"):
    if not re.search(r"^\s+\d+ bytes,\s+\d+ lines\s+\*\s+%s\b" % script, info, re.M):
        failures.append("%s is not executable" % script)
shlibs = subprocess.run(["dpkg-deb", "--info", deb, "shlibs"], capture_output=True, text=True).stdout.strip()
if shlibs != "libzarnik %s zrk-driver (>= %s)" % (major, version):
    failures.append("shlibs says %r" % shlibs)

lib = "usr/lib/" + triplet
tool = lib + "/zrk-driver"
sim = tool + "/sim"
doc = "usr/share/doc/zrk-driver"
# path: (mode, link target or None)
EXPECTED = {
    "usr/bin/zrkmon": ("l", "../lib/%s/zrk-driver/zrkmon" % triplet),
    "usr/include/zarnik.h": ("644", None),
    "usr/include/zarnik_client.h": ("644", None),
    lib + "/libzarnik.so.%s" % version: ("644", None),
    lib + "/libzarnik.so.%s" % major: ("l", "libzarnik.so.%s" % version),
    lib + "/libzarnik.so": ("l", "libzarnik.so.%s" % major),
    lib + "/pkgconfig/zarnik.pc": ("644", None),
    lib + "/cmake/Zarnik/ZarnikConfig.cmake": ("644", None),
    lib + "/cmake/Zarnik/ZarnikConfigVersion.cmake": ("644", None),
    tool + "/zrkmon": ("755", None),
    tool + "/libzarnik.so": ("l", "../libzarnik.so.%s" % major),
    sim + "/libftd2xx.so": ("644", None),
    sim + "/zrksim.zrk": ("644", None),
    sim + "/zrksim.h": ("644", None),
    sim + "/zrksim_client.h": ("644", None),
    sim + "/README.md": ("644", None),
    sim + "/scenarios/demo.zrk": ("644", None),
    "usr/lib/udev/rules.d/60-zrk.rules": ("644", None),
    "usr/share/man/man1/zrkmon.1.gz": ("644", None),
    "usr/share/bash-completion/completions/zrkmon": ("644", None),
    doc + "/README.md": ("644", None),
    doc + "/copyright": ("644", None),
    doc + "/changelog.gz": ("644", None),
    doc + "/host-guide.md": ("644", None),
    doc + "/other-languages.md": ("644", None),
    doc + "/simulator.md": ("644", None),
    doc + "/examples/minimal_host_linux.c": ("644", None),
}

MODES = {"r": 4, "w": 2, "x": 1}
have = {}
for line in dpkg_deb("--contents").splitlines():
    # drwxr-xr-x root/root 0 2027-01-03 21:53 ./usr/  (links: ./a -> b)
    parts = line.split(None, 5)
    perms, owner, path = parts[0], parts[1], parts[5]
    target = None
    if perms[0] == "l":
        path, target = path.split(" -> ", 1)
    path = path[2:] if path.startswith("./") else path
    if owner != "root/root":
        failures.append("%s belongs to %s" % (path, owner))
    if perms[0] == "d":
        if perms != "drwxr-xr-x":
            failures.append("folder %s has the mode %s" % (path, perms))
        continue
    mode = "l" if perms[0] == "l" else "".join(
        str(sum(MODES[c] for c in perms[i:i + 3] if c != "-")) for i in (1, 4, 7))
    have[path] = (mode, target)

if set(have) != set(EXPECTED):
    failures.append("files: missing %s, unexpected %s" % (sorted(set(EXPECTED) - set(have)),
                                                           sorted(set(have) - set(EXPECTED))))
for path in sorted(set(have) & set(EXPECTED)):
    if have[path] != EXPECTED[path]:
        failures.append("%s is %s, not %s" % (path, have[path], EXPECTED[path]))
# Wherever a libzarnik.so lies, no libftd2xx.so may lie beside it.
for path in have:
    if os.path.basename(path) == "libftd2xx.so" and os.path.dirname(path) in (lib, tool):
        failures.append("the simulator %s lies beside the driver" % path)

for f in failures:
    print("FAILED:", f)
print("package: %s, %d files, %d failures" % (fields.get("Depends"), len(have), len(failures)))
sys.exit(1 if failures else 0)
