"""What the checks of installed files and manual pages share.

Checks(name) gathers failures and reports them under the check's name;
install(cmake, build, prefix) installs a build into a scratch prefix and
gives up with cmake's output when it cannot; sections(rendered) splits a
rendered manual page into its sections.
"""

import re
import subprocess
import sys


class Checks:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def fail(self, message):
        self.failures.append(message)

    def give_up(self, message):
        sys.exit(f"{self.name}: {message}")

    def install(self, cmake, build, prefix):
        run = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
        if run.returncode != 0:
            self.give_up(f"cmake --install failed:\n{run.stdout}{run.stderr}")

    def finish(self, summary):
        """Exits 1 after printing every failure, or prints the summary."""
        for message in self.failures:
            print(f"{self.name}: {message}", file=sys.stderr)
        if self.failures:
            sys.exit(1)
        print(f"{self.name}: ok ({summary})")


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
