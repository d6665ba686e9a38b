"""What the relay writes to standard output around its log."""

import re

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} (\w+) (\S+) : (.*)$")


def test_started_outside_the_build_folder_it_warns_of_nothing(run_relay):
    done = run_relay("boot")
    assert done.returncode == 0
    assert done.stdout.splitlines()[0] == "launchHalvetra"
    assert "No custom working directory" not in done.stdout


def test_started_inside_the_build_folder_it_says_why(run_relay, tmp_path):
    inside = tmp_path / "_build" / "default"
    inside.mkdir(parents=True)
    done = run_relay("boot", cwd=inside)
    assert done.returncode == 0
    warnings = [m for m in map(LOG_LINE.match, done.stdout.splitlines()) if m]
    assert [(m[1], m[2], m[3]) for m in warnings] == [
        (
            "warning",
            "net.halvetra.directory-config",
            f"No custom working directory set for this scheme, using {inside}",
        )
    ]
