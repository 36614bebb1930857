#!/usr/bin/env python3
"""man3_test.py SOURCE_DIR BUILD_DIR CMAKE CC VERSION

The library pages of man/man3 against the public headers they describe:
  - every exported function (and timer class) of pipe/pipe_api.h,
    pipe/pipe_ext.h and timer/timer_api.h has a page NAME.3, either a page
    of its own or a ".so" link to a page whose NAME section lists it;
  - every page names real functions only: a page's file name and every name
    of its NAME section is a function or class of the headers (or the
    header's overview page), and every NAME(3) it refers to has a page;
  - every page renders with man --warnings without a warning, names its
    library and VERSION in its title line and has the sections a C
    programmer looks for; a function page's SYNOPSIS holds each of its
    functions' prototypes exactly as the header declares them;
  - the overview page of each header refers to every function of it, and
    its EXAMPLES program compiles against the header; pipe_api(3)'s ERRORS
    list every errno value (with its Win32 code) of pipe_api.h's Causes;
  - cmake --install puts exactly these pages under share/man/man3, where
    man finds each function's page (the links resolved).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

src, build, cmake, cc, version = sys.argv[1:6]
pages_dir = os.path.join(src, "man", "man3")
failures = []


def fail(message):
    failures.append(message)


def normalise(text):
    return " ".join(text.replace("( ", "(").split())


# Each header: its overview page, the library its pages name, its
# functions with their prototypes, its classes with their public members.
headers = {
    "pipe_api": ("pipe/pipe_api.h", "vesperlink"),
    "pipe_ext": ("pipe/pipe_ext.h", "vesperlink"),
    "timer_api": ("timer/timer_api.h", "brisktick"),
}
functions = {}  # name -> (overview, prototype)
classes = {}  # name -> (overview, [member declarations])
for overview, (path, _) in headers.items():
    text = open(os.path.join(src, path), encoding="utf-8").read()
    for match in re.finditer(r"^int ([A-Za-z_]+)\(([^;]*)\);", text, re.M):
        functions[match.group(1)] = (overview, normalise(match.group(0)))
    for match in re.finditer(r"^class (?:BRISKTICK_CLASS )?(\w+) \{\npublic:\n(.*?)\nprivate:", text, re.M | re.S):
        members = [normalise(line) for line in match.group(2).splitlines() if line.strip()]
        classes[match.group(1)] = (overview, members)
if len(functions) < 2 or not classes:
    sys.exit("man3_test: could not read the headers' functions and classes")
known = set(functions) | set(classes)


def render(page, width=200, cwd=None):
    """The page as text, and what man said on standard error."""
    env = dict(os.environ, LC_ALL="C", MANWIDTH=str(width))
    run = subprocess.run(["man", "--warnings", "-l", page], cwd=cwd or os.path.dirname(pages_dir),
                         env=env, capture_output=True, text=True)
    return run.returncode, run.stdout, run.stderr


def sections(rendered):
    """Section title -> its text, of a rendered page."""
    result, title = {}, None
    for line in rendered.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            title = line
            result[title] = ""
        elif title:
            result[title] += line + "\n"
    return result


def link_target(path):
    first = open(path, encoding="utf-8").readline().strip()
    match = re.fullmatch(r"\.so man3/(\w+)\.3", first)
    return match.group(1) if match else None


pages = sorted(f[:-2] for f in os.listdir(pages_dir) if f.endswith(".3"))
full_pages = {}  # page -> (names of its NAME section, sections)
for page in pages:
    path = os.path.join(pages_dir, page + ".3")
    if page not in known and page not in headers:
        fail(f"{page}.3 names no function, class or header of the interface")
    if link_target(path):
        continue
    rc, rendered, errors = render(path)
    if rc != 0 or errors.strip():
        fail(f"{page}.3 does not render cleanly: {errors.strip()}")
        continue
    parts = sections(rendered)
    title = open(path, encoding="utf-8").readline()
    overview = page if page in headers else (functions.get(page) or classes.get(page) or (None,))[0]
    library = headers[overview][1] if overview else None
    if library and f'"{library} {version}"' not in title:
        fail(f"{page}.3: the title line does not name {library} {version}")
    name_line = parts.get("NAME", "")
    names = re.findall(r"\w+", name_line.split(" - ")[0])
    if page not in names:
        fail(f"{page}.3: its NAME section does not list {page}")
    for name in names:
        if name not in known and name not in headers:
            fail(f"{page}.3: its NAME section lists {name}, which the headers do not declare")
    wanted = ["NAME", "LIBRARY", "SYNOPSIS", "DESCRIPTION", "ERRORS", "THREADS", "SEE ALSO"]
    if page not in headers:
        wanted.append("RETURN VALUE")
    for section in wanted:
        if section not in parts:
            fail(f"{page}.3 has no {section} section")
    synopsis = normalise(parts.get("SYNOPSIS", ""))
    for name in names:
        if name in functions and functions[name][1] not in synopsis:
            fail(f"{page}.3: its SYNOPSIS lacks the header's prototype {functions[name][1]!r}")
    if page in classes:
        for member in classes[page][1]:
            if member not in synopsis:
                fail(f"{page}.3: its SYNOPSIS lacks the member {member!r}")
        for other in names:
            if other in classes and other != page:
                same = [m.replace(other, page) for m in classes[other][1]]
                if same != classes[page][1]:
                    fail(f"{page}.3 describes {other} as having the same members, which it has not")
    # References to the interface's pages (the system's, such as printf(3), are
    # not ours to check); the header and footer lines name the page itself.
    body = "\n".join(rendered.splitlines()[1:-1])
    for ref in set(re.findall(r"\b(\w+)\(3\)", body)):
        if (ref[0].isupper() or ref.endswith("_api")) and ref not in pages:
            fail(f"{page}.3 refers to {ref}(3), which has no page")
    full_pages[page] = (names, parts, rendered)

# Every function and class has its page, directly or through a link.
for name in sorted(known):
    path = os.path.join(pages_dir, name + ".3")
    if not os.path.exists(path):
        fail(f"{name} has no page {name}.3")
        continue
    target = link_target(path)
    if target:
        if target not in full_pages:
            fail(f"{name}.3 links to {target}.3, which is not a page of its own")
        elif name not in full_pages[target][0]:
            fail(f"{name}.3 links to {target}.3, whose NAME section does not list {name}")

# The overviews: every function of the header referred to, the example compiles.
for overview, (header, _) in headers.items():
    if overview not in full_pages:
        fail(f"the overview page {overview}.3 is missing")
        continue
    _, parts, rendered = full_pages[overview]
    for name in known:
        owner = (functions.get(name) or classes.get(name))[0]
        if owner == overview and f"{name}(3)" not in rendered:
            fail(f"{overview}.3 does not refer to {name}(3)")
    example = parts.get("EXAMPLES", "")
    lines = [line for line in example.splitlines() if line.startswith(" " * 14) or not line.strip()]
    program = "\n".join(line[14:] for line in lines)
    if "int main" not in program:
        fail(f"{overview}.3: its EXAMPLES hold no program")
        continue
    with tempfile.NamedTemporaryFile("w", suffix=".c", delete=False) as source:
        source.write(program)
    run = subprocess.run([cc, "-std=c99", "-fsyntax-only", "-I", src, source.name],
                         capture_output=True, text=True)
    os.unlink(source.name)
    if run.returncode != 0:
        fail(f"{overview}.3: its example does not compile:\n{run.stderr}")

# The errno values that pipe_api.h's Causes table lists, each with its
# Win32 code, are listed in pipe_api(3)'s ERRORS section too.
causes = re.search(r"/\* Causes\.(.*?)\*/", open(os.path.join(src, "pipe", "pipe_api.h"), encoding="utf-8").read(), re.S)
values = re.findall(r"^\s+(E[A-Z]+)\s+(ERROR_\w+ \(\d+\)|any other code)", causes.group(1), re.M) if causes else []
if len(values) < 2:
    fail("could not read the errno values of pipe_api.h's Causes table")
errors = normalise(full_pages["pipe_api"][1].get("ERRORS", "")) if "pipe_api" in full_pages else ""
for value, code in values:
    listed = f"{value} ({code.replace(' (', ', ')}" if code.startswith("ERROR_") else value
    if listed not in errors:
        fail(f"pipe_api.3: its ERRORS section does not list {listed}")

# Installed: the same pages, found by man through the installed tree.
prefix = tempfile.mkdtemp(prefix="man3_test.")
try:
    run = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"cmake --install failed:\n{run.stdout}{run.stderr}")
    installed_dir = os.path.join(prefix, "share", "man", "man3")
    installed = sorted(f[:-2] for f in os.listdir(installed_dir)) if os.path.isdir(installed_dir) else []
    if installed != pages:
        fail(f"share/man/man3 holds {installed}, not the pages {pages}")
    env = dict(os.environ, LC_ALL="C", MANWIDTH="200")
    for name in sorted(known) if installed else []:
        run = subprocess.run(["man", "-M", os.path.join(prefix, "share", "man"), "3", name],
                             env=env, capture_output=True, text=True)
        if run.returncode != 0 or not re.search(rf"\b{name}\b", sections(run.stdout).get("NAME", "")):
            fail(f"man -M PREFIX/share/man 3 {name} does not show its page: {run.stderr.strip()}")
finally:
    shutil.rmtree(prefix)

for message in failures:
    print("man3_test: " + message, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"man3_test: ok ({len(pages)} pages, {len(functions)} functions, {len(classes)} classes)")
