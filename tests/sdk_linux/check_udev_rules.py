#!/usr/bin/env python3
"""The udev rule file: its syntax as udev reads it, and what it must do.

    check_udev_rules.py 60-zrk.rules

Debian 12's udev (systemd 252) has no `udevadm verify` (systemd 253 has
it, and this test runs it too where it exists), so the syntax is checked
here after udev(7): every rule a list of KEY[{attribute}] OPERATOR
"value" items separated by commas, each key one udev knows and used as it
allows (matched with == or !=, assigned with =, +=, -= or :=), every GOTO
with its LABEL. Then the rules this driver needs: the USB device of FTDI's
vendor whose product string begins with ZRK tagged "uaccess", and the
ftdi_sio driver unbound from the interfaces of such devices.
"""
import re
import shutil
import subprocess
import sys

path = sys.argv[1]
failures = []

MATCH_ONLY = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER", "DRIVERS",
              "ATTRS", "TAGS", "TEST", "PROGRAM", "RESULT", "CONST"}
ASSIGN_ONLY = {"OWNER", "GROUP", "MODE", "SECLABEL", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS"}
BOTH = {"NAME", "SYMLINK", "ATTR", "SYSCTL", "ENV", "TAG"}
WITH_ATTRIBUTE = {"ATTR", "ATTRS", "ENV", "SYSCTL", "SECLABEL", "CONST"}
ATTRIBUTE_OPTIONAL = {"RUN", "IMPORT", "TEST"}
ITEM = re.compile(r'\s*([A-Z]+)(\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,|$)')

rules = []  # per rule: [(key, attribute, operator, value)]
labels, gotos = set(), []
with open(path, encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
        text = line.rstrip("\n")
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        if text.endswith("\\"):
            failures.append("line %d: a continued line (keep each rule on one line)" % number)
            continue
        items, at = [], 0
        while at < len(text):
            m = ITEM.match(text, at)
            if not m:
                failures.append("line %d: cannot read %r" % (number, text[at:]))
                break
            key, attribute, operator, value = m.group(1), m.group(3), m.group(4), m.group(5)
            at = m.end()
            where = "line %d: %s" % (number, key)
            if key not in MATCH_ONLY | ASSIGN_ONLY | BOTH:
                failures.append(where + " is no udev key")
            elif operator in ("==", "!=") and key in ASSIGN_ONLY:
                failures.append(where + " cannot be matched")
            elif operator not in ("==", "!=") and key in MATCH_ONLY:
                failures.append(where + " cannot be assigned")
            if key in WITH_ATTRIBUTE and not attribute:
                failures.append(where + " needs {attribute}")
            if attribute is not None and key not in WITH_ATTRIBUTE | ATTRIBUTE_OPTIONAL:
                failures.append(where + " takes no {attribute}")
            if key == "LABEL":
                labels.add(value)
            if key == "GOTO":
                gotos.append((number, value))
            items.append((key, attribute, operator, value))
        rules.append(items)
for number, label in gotos:
    if label not in labels:
        failures.append("line %d: GOTO %s has no LABEL" % (number, label))


def has(rule, key, attribute, operator, value):
    return (key, attribute, operator, value) in rule


# The device itself, and only a ZRK device behind FTDI's bridge, opens to
# the user at the seat.
device = [r for r in rules if has(r, "TAG", None, "+=", "uaccess")]
if not any(has(r, "ATTR", "idVendor", "==", "0403") and has(r, "ATTR", "product", "==", "ZRK*")
           and has(r, "ENV", "DEVTYPE", "==", "usb_device") for r in device):
    failures.append('no rule tags the usb_device with idVendor 0403 and product "ZRK*" uaccess')
# ftdi_sio lets go of each interface of such a device that it holds.
if not any(has(r, "DRIVER", None, "==", "ftdi_sio") and has(r, "ATTRS", "idVendor", "==", "0403")
           and has(r, "ATTRS", "product", "==", "ZRK*") and has(r, "ATTR", "driver/unbind", "=", "%k")
           for r in rules):
    failures.append('no rule unbinds ftdi_sio from the interfaces of devices with product "ZRK*"')
# The rules act on USB devices as they come and go, never on removal
# (when the attributes are gone).
first = rules[0] if rules else []
if not has(first, "ACTION", None, "==", "remove") or not any(k == "GOTO" for k, *_ in first):
    failures.append("the first rule does not skip removals")

udevadm = shutil.which("udevadm")
if udevadm and subprocess.run([udevadm, "verify", "--help"], capture_output=True).returncode == 0:
    run = subprocess.run([udevadm, "verify", path], capture_output=True, text=True)
    print(run.stdout + run.stderr, end="")
    if run.returncode != 0:
        failures.append("udevadm verify refuses the file")
else:
    print("no udevadm verify here: the syntax as this test reads it")

for f in failures:
    print("FAILED:", f)
print("%s: %d rules, %d failures" % (path, len(rules), len(failures)))
sys.exit(1 if failures else 0)
