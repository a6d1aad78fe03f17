#!/usr/bin/env python3
"""Where libzarnik.so finds libftd2xx.so, and what it reports without it.

usage: loading_test.py BUILD_FOLDER CASE [EMULATOR ...]
Each case is a folder that the build lays out (see CMakeLists.txt): the
driver, and maybe a stand-in D2XX library beside it or on the search path.
The host runs under EMULATOR (and its arguments) when one is given: a
cross build's.
"""
import os
import shutil
import subprocess
import sys

# Without the library: one line naming it and the folders looked in, and
# no line per entry point ({build}: the layout's folder).
NOT_FOUND = ("zarnik: Error: libftd2xx.so, FTDI's D2XX library, is not found: looked in {build}/bare "
             "(libzarnik.so's folder), LD_LIBRARY_PATH ({search}), the folders of /etc/ld.so.conf "
             "(ldconfig's cache), /lib and /usr/lib")
LACKS = "zarnik: Error: Can't find Function {} in Library."
# What every export answers without devices, with or without D2XX.
RESULTS = ["VERSION 2.1", "OPENPORT -600", "DEVICECOUNT 0", "EXECUTECOMMAND -200", "CLOSEPORT 0", "unloaded"]

# case: (folder of the driver, LD_LIBRARY_PATH, expected error lines, D2XX loaded from)
CASES = {
    "missing": ("bare", None, [NOT_FOUND.format(build="{build}", search="not set")], None),
    "missing_search_path": ("bare", "bare", [NOT_FOUND.format(build="{build}", search="{build}/bare")], None),
    # A libftd2xx.so of another machine beside the driver: the loader's reason.
    "foreign": ("foreign", None, ["zarnik: Error: libftd2xx.so, FTDI's D2XX library, is not loaded: "
                                  "{build}/foreign/libftd2xx.so: *"], None),
    "beside": ("whole", None, [], "whole/libftd2xx.so"),
    "beside_first": ("whole", "partial", [], "whole/libftd2xx.so"),
    "search_path": ("bare", "partial", [LACKS.format("FT_SetDtr")], "partial/libftd2xx.so"),
    "lacks_entry": ("partial", None, [LACKS.format("FT_SetDtr")], "partial/libftd2xx.so"),
}


def lay_out_foreign(build):
    """foreign/: the driver beside a copy of the stand-in marked as 32-bit x86's."""
    folder = os.path.join(build, "foreign")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.path.join(build, "bare", "libzarnik.so"), folder)
    with open(os.path.join(build, "whole", "libftd2xx.so"), "rb") as f:
        library = bytearray(f.read())
    library[18:20] = (3).to_bytes(2, "little")  # e_machine: EM_386
    with open(os.path.join(folder, "libftd2xx.so"), "wb") as f:
        f.write(library)


def matches(expected, line):
    return line.startswith(expected[:-1]) if expected.endswith("*") else line == expected


def main():
    build, case, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
    folder, search, errors, loaded = CASES[case]
    errors = [e.replace("{build}", build) for e in errors]
    if folder == "foreign":
        lay_out_foreign(build)
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    if search:
        env["LD_LIBRARY_PATH"] = os.path.join(build, search)
    run = subprocess.run(emulator + [os.path.join(build, "load_host"), os.path.join(build, folder, "libzarnik.so")],
                         capture_output=True, text=True, env=env, timeout=60, cwd=build)
    failures = []
    stdout = run.stdout.splitlines()
    stderr = [line for line in run.stderr.splitlines() if line.startswith("zarnik:")]
    if run.returncode != 0:
        failures.append(f"exit status {run.returncode}")
    if len(stderr) != len(errors) or not all(matches(e, s) for e, s in zip(errors, stderr)):
        failures.append(f"standard error: {stderr}, expected {errors}")
    d2xx = [line[len("d2xx: "):] for line in stdout if line.startswith("d2xx: ")]
    expected_d2xx = [os.path.realpath(os.path.join(build, loaded))] if loaded else []
    if [os.path.realpath(p) for p in d2xx] != expected_d2xx:
        failures.append(f"D2XX loaded: {d2xx}, expected {expected_d2xx}")
    results = [line for line in stdout if not line.startswith("d2xx: ")]
    if results != RESULTS:
        failures.append(f"results: {results}, expected {RESULTS}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{case}: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
