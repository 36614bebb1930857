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
import subprocess
import sys
import tempfile

readme, build, cmake = sys.argv[1:4]
text = open(readme, encoding="utf-8").read()
section = re.search(r"^## Installing\n(.*?)^## ", text, re.M | re.S)
listing = re.search(r"^installs\b(.*?)The files find the prefix", section.group(1) if section else "", re.M | re.S)
if not listing:
    sys.exit("install_list_test: the README's Installing section has no 'installs' list")
named = sorted(set(re.findall(r"`((?:bin|include|lib|share)/[^`]+)`", listing.group(1))))

failures = []
prefix = tempfile.mkdtemp(prefix="install_list_test.")
try:
    run = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"install_list_test: cmake --install failed:\n{run.stdout}{run.stderr}")
    for path in named:
        if not os.path.lexists(os.path.join(prefix, path)):
            failures.append(f"the README names {path}, which cmake --install does not install")
    for root, _, files in os.walk(prefix):
        for name in files:
            path = os.path.relpath(os.path.join(root, name), prefix)
            versioned = re.sub(r"\.so(\.\d+)*$", ".so.", path)
            covered = any(path == n or path.startswith(n.rstrip("/") + "/") or
                          (versioned.endswith(".so.") and n.startswith(versioned)) for n in named)
            if not covered:
                failures.append(f"cmake --install installs {path}, which the README's list does not name")
finally:
    shutil.rmtree(prefix)

for message in failures:
    print("install_list_test: " + message, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"install_list_test: ok ({len(named)} paths named)")
