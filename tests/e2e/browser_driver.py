"""The Node.js drivers of headless Chromium in tests/browser, run by the black-box suite."""

import json
import pathlib
import select
import shutil
import subprocess

import pytest

DRIVERS = pathlib.Path(__file__).resolve().parents[1] / "browser"


def require_drivers():
    # make test installs both; only a browser that cannot start here is a reason to skip.
    assert shutil.which("node"), "Node.js is not installed (scripts/install-deps test)"
    assert (DRIVERS / "node_modules" / "playwright-core").is_dir(), (
        "playwright-core is not installed (scripts/npm-install tests/browser)"
    )


class Driver:
    """A driver that reads one command a line and answers each with one JSON line.

    Its first line says it is ready, or {"skip": reason}, which skips the test.
    """

    def __init__(self, script: str, *args: str):
        require_drivers()
        self._script = script
        self.proc = subprocess.Popen(["node", str(DRIVERS / script), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        loaded = self._answer()
        if "skip" in loaded:
            self.close()
            pytest.skip(loaded["skip"])
        assert loaded["ok"], loaded

    def _answer(self, timeout: float = 60.0) -> dict:
        # Each command answers with one line, so the pipe's buffer never holds a second.
        if not select.select([self.proc.stdout], [], [], timeout)[0]:
            pytest.fail(f"{self._script} did not answer")
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        return json.loads(line)

    def command(self, line: str) -> dict:
        """Its answer to one command, whether it went well or not."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
