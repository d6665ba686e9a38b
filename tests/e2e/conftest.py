"""Shared fixtures for the black-box suite: the built relay binary, run as a subprocess."""

import os
import pathlib
import subprocess

import pytest


@pytest.fixture(scope="session")
def relay_binary() -> pathlib.Path:
    path = os.environ.get("HALVETRA_BINARY")
    if not path:
        pytest.fail("HALVETRA_BINARY is not set; run the suite through ctest or make test")
    return pathlib.Path(path)


@pytest.fixture
def run_relay(relay_binary, tmp_path):
    """Runs the relay to its end with the given arguments; returns the finished process.

    The working directory defaults to a fresh temporary folder, so no stray
    environment file is picked up.
    """

    def run(*args, cwd=None, timeout=30):
        return subprocess.run(
            [str(relay_binary), *args],
            cwd=cwd or tmp_path,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run
