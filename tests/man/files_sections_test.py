#!/usr/bin/env python3
"""files_sections_test.py SOURCE_DIR

The FILES and ENVIRONMENT sections of the tools' pages (man/*.1) and of
pipe_api(3) against the names the code uses: each page renders both
sections; FILES names every channel's object-name prefix as
pipe/channel_table.h spells it (the command channel only on pipe_api(3),
since no tool opens it), the read events' prefix of shm/shm_channel.cpp
and the /dev/shm files' namespace parts, and on the page of each monitor
(a tool whose code takes the reader's lock) the lock's file as the Linux
reader_lock.cpp of tools/ spells it; ENVIRONMENT names VESPERLINK_LOG_DIR.
"""
import glob
import os
import re
import subprocess
import sys

src = sys.argv[1]
failures = []

table = open(os.path.join(src, "pipe", "channel_table.h"), encoding="utf-8").read()
rows = re.findall(r'\{(PIPE_\w+), "(\w+)", "Global\\\\(\w+)"', table)
if len(rows) != 5:
    sys.exit(f"files_sections_test: read {len(rows)} channels from pipe/channel_table.h, not 5")
channel = open(os.path.join(src, "shm", "shm_channel.cpp"), encoding="utf-8").read()
read_event = re.search(r'kReadEventPrefix\[\] = "Global\\\\(\w+)"', channel)
if not read_event:
    sys.exit("files_sections_test: no read-event prefix in shm/shm_channel.cpp")

# The reader's lock file: the folder and prefix of the Linux implementation,
# wherever under tools/ it lies.
lock_files = []
for path in glob.glob(os.path.join(src, "tools", "**", "reader_lock.cpp"), recursive=True):
    code = open(path, encoding="utf-8").read()
    folder = re.search(r'kFolder\[\] = "(/[^"]*)"', code)
    prefix = re.search(r'kPrefix\[\] = "([^"]+)"', code)
    if folder and prefix:
        lock_files.append(folder.group(1) + prefix.group(1))
if len(lock_files) != 1:
    sys.exit(f"files_sections_test: found {lock_files} as the reader's lock file under tools/, not one")


def takes_reader_lock(tool):
    """Whether the tool's code (tools/**/TOOL.cpp, or a folder tools/TOOL/) takes the lock."""
    sources = glob.glob(os.path.join(src, "tools", "**", tool + ".cpp"), recursive=True)
    sources += glob.glob(os.path.join(src, "tools", tool, "**", "*.cpp"), recursive=True)
    if not sources:
        failures.append(f"{tool}.1: no code of {tool} under tools/")
    return any("LockForReading" in open(path, encoding="utf-8").read() for path in sources)


def sections(path):
    env = dict(os.environ, LC_ALL="C", MANWIDTH="200")
    run = subprocess.run(["man", "--warnings", "-l", path], env=env, capture_output=True, text=True)
    if run.returncode != 0 or run.stderr.strip():
        failures.append(f"{os.path.basename(path)} does not render cleanly: {run.stderr.strip()}")
    result, title = {}, None
    for line in run.stdout.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            title = line
            result[title] = ""
        elif title:
            result[title] += line + "\n"
    return result


pages = sorted(glob.glob(os.path.join(src, "man", "*.1"))) + [os.path.join(src, "man", "man3", "pipe_api.3")]
for path in pages:
    page = os.path.basename(path)
    parts = sections(path)
    files, environment = parts.get("FILES"), parts.get("ENVIRONMENT")
    if files is None or environment is None:
        failures.append(f"{page} lacks a {'FILES' if files is None else 'ENVIRONMENT'} section")
        continue
    files = re.sub(r"\s+", "", files)  # the names, whatever the line breaks
    wanted = ["/dev/shm/vl.u", "/dev/shm/vl.g.", read_event.group(1)]
    for bit, local, global_ in rows:
        if bit != "PIPE_CMD" or page.endswith(".3"):
            wanted += [local, global_]
    if page.endswith(".1") and takes_reader_lock(page[:-2]):
        wanted.append(lock_files[0])
    for name in wanted:
        if name not in files:
            failures.append(f"{page}: FILES does not name {name}")
    if "VESPERLINK_LOG_DIR" not in environment:
        failures.append(f"{page}: ENVIRONMENT does not name VESPERLINK_LOG_DIR")

for message in failures:
    print("files_sections_test: " + message, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"files_sections_test: ok ({len(pages)} pages)")
