#!/usr/bin/env python3
"""units_test.py SOURCE_DIR BUILD_DIR CMAKE

The daemons' systemd template units (systemd/*.service.in), as cmake
--install leaves them under PREFIX/lib/systemd/system:
  - systemd-analyze verify passes an instance of each without a word about
    it (the installed program and manual page found);
  - ExecStart names the installed program, and the environment file it
    reads is the one the tool's manual page names under FILES;
  - the command line systemd would run, expanded as systemd expands it
    (specifiers, $VAR split into words, ${VAR} one word) with an
    environment file of ours, starts the tool on a set of its instance,
    which then stops cleanly (exit 0) on SIGTERM.
Exits 77 (skipped) when systemd-analyze is missing or cannot verify even a
trivial unit here (some containers).
"""
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

src, build, cmake = sys.argv[1:4]
failures = []


def fail(message):
    failures.append(message)


def skip(reason):
    print(f"units_test: skipped: {reason}")
    sys.exit(77)


analyze = shutil.which("systemd-analyze")
if not analyze:
    skip("systemd-analyze is not installed (scripts/setup.sh installs systemd)")
scratch = tempfile.mkdtemp(prefix="units_test.")
try:
    probe = os.path.join(scratch, "vlprobe.service")
    with open(probe, "w") as unit:
        unit.write("[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n")
    run = subprocess.run([analyze, "verify", probe], capture_output=True, text=True)
    if run.returncode != 0:
        skip(f"systemd-analyze verify cannot run here: {(run.stderr or run.stdout).strip()}")

    prefix = os.path.join(scratch, "prefix")
    run = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"units_test: cmake --install failed:\n{run.stdout}{run.stderr}")
    unit_dir = os.path.join(prefix, "lib", "systemd", "system")
    templates = sorted(f[:-3] for f in os.listdir(os.path.join(src, "systemd")) if f.endswith(".service.in"))
    if not templates:
        sys.exit("units_test: no unit templates in systemd/")

    # Each tool's run: the environment file we give it, and what its standard
    # error says once it has started (besides the set's quoted name, which
    # shows that it took the instance for its set).
    runs = {
        "vlsyslog": ({"COLLECTOR": "127.0.0.1:9", "OPTIONS": "--types log,event --facility local3"},
                     "waiting for a publisher"),
        "vlmetrics": ({"LISTEN": "127.0.0.1:0", "OPTIONS": "--max-event-labels 5"}, "serving http://127.0.0.1:"),
    }
    for template in templates:
        tool = template.split("@")[0]
        path = os.path.join(unit_dir, template)
        if not os.path.exists(path):
            fail(f"{template} is not installed under lib/systemd/system")
            continue
        text = open(path).read()
        keys = {}
        for line in text.splitlines():
            match = re.match(r"^(\w+)=(.*)$", line)
            if match:
                keys.setdefault(match.group(1), []).append(match.group(2))

        # systemd-analyze verify, on instances of names a set may have.
        for instance in ["switch1", f"sw-east.{os.getpid()}"]:
            env = dict(os.environ, MANPATH=os.path.join(prefix, "share", "man"))
            run = subprocess.run([analyze, "verify", os.path.join(unit_dir, template.replace("@", "@" + instance))],
                                 env=env, capture_output=True, text=True)
            about = [l for l in (run.stdout + run.stderr).splitlines() if tool in l]
            if run.returncode != 0 or about:
                fail(f"systemd-analyze verify {tool}@{instance}.service: rc {run.returncode}: {' / '.join(about)}")

        exec_start = keys.get("ExecStart", [""])[0]
        words = shlex.split(exec_start)
        if not words or words[0] != os.path.join(prefix, "bin", tool) or not os.access(words[0], os.X_OK):
            fail(f"{template}: ExecStart does not start the installed {tool}: {exec_start!r}")
            continue

        # The environment file: named by the tool's manual page.
        env_files = [f.lstrip("-") for f in keys.get("EnvironmentFile", [])]
        if len(env_files) != 1:
            fail(f"{template}: wants one EnvironmentFile, has {env_files}")
            continue
        documented = env_files[0].replace("%i", "NAME")
        page = subprocess.run(["man", "-l", os.path.join(src, "man", tool + ".1")],
                              env=dict(os.environ, LC_ALL="C", MANWIDTH="200"), capture_output=True, text=True).stdout
        files = page.split("\nFILES\n", 1)[-1].split("\nEXAMPLES\n")[0] if "\nFILES\n" in page else ""
        if documented not in files:
            fail(f"{tool}.1: FILES does not name the environment file {documented}")

        # Run what systemd would run: Environment= first, then the file.
        # A "-" in the instance is a "/" to %I (systemd's unescaping), and
        # channel-set names hold dashes: the set must be the instance as written.
        instance = f"units_test-{os.getpid()}-{tool}"
        unescaped = re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), instance.replace("-", "/"))
        values = {}
        for assignment in keys.get("Environment", []):
            for word in shlex.split(assignment):
                name, _, value = word.partition("=")
                values[name] = value
        given, started = runs[tool]
        values.update(given)
        argv = []
        for word in words:
            word = word.replace("%i", instance).replace("%I", unescaped)
            whole = re.fullmatch(r"\$(\w+)", word)
            if whole:
                argv += values.get(whole.group(1), "").split()
            else:
                argv.append(re.sub(r"\$\{(\w+)\}", lambda m: values.get(m.group(1), ""), word))
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        # Read the pipe itself, not through a buffered reader: two lines that
        # arrive together would leave the second in the reader's buffer,
        # where select() never sees it.
        wanted = {started, f'"{instance}"'}
        seen, lines, pending, deadline = False, [], b"", time.monotonic() + 60
        while not seen and time.monotonic() < deadline:
            ready, _, _ = select.select([process.stderr], [], [], 1)
            if not ready:
                continue
            chunk = os.read(process.stderr.fileno(), 4096)
            if not chunk:
                break
            *whole, pending = (pending + chunk).split(b"\n")
            for raw in whole:
                line = raw.decode(errors="replace")
                lines.append(line)
                wanted = {w for w in wanted if w not in line}
            seen = not wanted
        if not seen:
            process.kill()
            process.wait()
            fail(f"{template}: {' '.join(argv)} did not start ({process.returncode}): {' / '.join(lines)}")
            continue
        process.send_signal(signal.SIGTERM)
        try:
            rc = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            rc = "none (killed after 60 s)"
        if rc != 0:
            fail(f"{template}: {tool} exited {rc} after SIGTERM")
finally:
    shutil.rmtree(scratch)

for message in failures:
    print("units_test: " + message, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"units_test: ok ({', '.join(templates)})")
