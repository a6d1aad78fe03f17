#!/usr/bin/env python3
"""The Python binding imports, and declares exactly the exports of the
driver's .def file, each once.

    check_python_binding.py BINDING_FOLDER DEF_FILE
"""
import re
import sys

sys.path.insert(0, sys.argv[1])
import zarnik  # noqa: E402

declared = [name for name, _, _ in zarnik.EXPORTS]
text = open(sys.argv[2]).read().split("EXPORTS", 1)[1]
listed = re.findall(r'^\s*"?([A-Z]+)', text, re.M)
print("declared:", " ".join(declared))
if sorted(declared) != sorted(listed) or len(set(declared)) != len(declared):
    print("the .def file lists:", " ".join(listed))
    sys.exit(1)
