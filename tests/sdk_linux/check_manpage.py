#!/usr/bin/env python3
"""zrkmon's man page and bash completion against zrkmon --help.

    check_manpage.py HELP.txt zrkmon.1 COMPLETION VERSION

Every option `zrkmon --help` lists is described in the man page (as a
.TP item) and offered by the completion, and neither names an option
zrkmon does not have; the page's title line names the driver's VERSION;
groff renders the page without a warning. The completion runs in bash:
a prefix completes to the options it begins, and the option values it
knows (the separators) are offered after their option.
"""
import re
import shutil
import subprocess
import sys

help_path, page_path, completion, version = sys.argv[1:5]
failures = []

with open(help_path, encoding="utf-8") as f:
    help_options = set(re.findall(r"^\s+(--[a-z][a-z-]*)", f.read(), re.M))
if len(help_options) < 10:
    failures.append("zrkmon --help lists only %s" % sorted(help_options))

with open(page_path, encoding="utf-8") as f:
    page = f.read()
# The items of OPTIONS: a .TP line, then the option's line (.B, .BI, .BR).
described = set()
for m in re.finditer(r"^\.TP\n\.B[IR]? (.*)$", page, re.M):
    for option in re.findall(r"\\-\\-([a-z][a-z\\-]*)", m.group(1)):
        described.add("--" + option.replace("\\-", "-"))
if help_options - described:
    failures.append("the man page lacks %s" % sorted(help_options - described))
if described - help_options:
    failures.append("the man page describes %s, which zrkmon --help does not list" % sorted(described - help_options))
title = re.search(r'^\.TH ZRKMON 1 "[^"]*" "ZRK driver ([0-9.]+)"', page, re.M)
if not title or title.group(1) != version:
    failures.append("the title line names %s, not the driver %s" % (title and title.group(1), version))

groff = shutil.which("groff")
if groff:
    run = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z", page_path], capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        failures.append("groff warns: " + run.stderr.strip())
else:
    failures.append("no groff (tools/setup.sh installs groff-base)")


def complete(*words):
    """What the completion offers for the command line `words` (the last one being completed)."""
    script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); ' \
             '_zrkmon; printf "%s\\n" "${COMPREPLY[@]}"'
    run = subprocess.run(["bash", "-c", script, "bash", completion, "zrkmon", *words],
                         capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        failures.append("the completion of %r fails: %s" % (words, run.stderr.strip()))
    return [line for line in run.stdout.splitlines() if line]


offered = set(complete("--"))
if offered != help_options:
    failures.append("the completion offers %s too many and lacks %s" % (sorted(offered - help_options),
                                                                     sorted(help_options - offered)))
CASES = [
    (("--plot-",), ["--plot-panels"]),
    (("--q",), ["--queue", "--quiet"]),
    (("--separator", ""), [",", ";", "tab"]),
    (("--csv", "run.csv", "--wi"), ["--wide"]),
    (("--time", ""), []),
    (("--queue", "--devices", "12"), ["12", "123", "1234"]),
]
for words, want in CASES:
    got = sorted(complete(*words))
    if got != sorted(want):
        failures.append("zrkmon %s<TAB> offers %s, not %s" % (" ".join(words), got, want))

for f in failures:
    print("FAILED:", f)
print("man page and completion: %d options, %d failures" % (len(help_options), len(failures)))
sys.exit(1 if failures else 0)
