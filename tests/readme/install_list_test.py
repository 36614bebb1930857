#!/usr/bin/env python3
"""install_list_test.py README BUILD_DIR CMAKE

The README's list of what `cmake --install` puts into a prefix (the
"installs" list of its Installing section) against an installed prefix:
every path the list names exists there, and every installed file is named
by the list, itself or through a folder of it (a library's soname and .so
links through the versioned file).
"""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks  # noqa: E402

readme, build, cmake = sys.argv[1:4]
check = Checks("install_list_test")
text = open(readme, encoding="utf-8").read()
section = re.search(r"^## Installing\n(.*?)^## ", text, re.M | re.S)
listing = re.search(r"^installs\b(.*?)The files find the prefix", section.group(1) if section else "", re.M | re.S)
if not listing:
    check.give_up("the README's Installing section has no 'installs' list")
named = sorted(set(re.findall(r"`((?:bin|include|lib|share)/[^`]+)`", listing.group(1))))

prefix = tempfile.mkdtemp(prefix="install_list_test.")
try:
    check.install(cmake, build, prefix)
    for path in named:
        if not os.path.lexists(os.path.join(prefix, path)):
            check.fail(f"the README names {path}, which cmake --install does not install")
    for root, _, files in os.walk(prefix):
        for name in files:
            path = os.path.relpath(os.path.join(root, name), prefix)
            versioned = re.sub(r"\.so(\.\d+)*$", ".so.", path)
            covered = any(path == n or path.startswith(n.rstrip("/") + "/") or
                          (versioned.endswith(".so.") and n.startswith(versioned)) for n in named)
            if not covered:
                check.fail(f"cmake --install installs {path}, which the README's list does not name")
finally:
    shutil.rmtree(prefix)

check.finish(f"{len(named)} paths named")
