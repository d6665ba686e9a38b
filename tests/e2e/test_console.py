"""What the relay writes to standard output around its log."""

import re

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} (\w+) (\S+) : (.*)$")


def warnings(lines):
    return [(m[1], m[2], m[3]) for m in map(LOG_LINE.match, lines) if m and m[1] == "warning"]


def test_started_outside_the_build_folder_it_warns_of_nothing(start_relay):
    lines = start_relay().stop()
    assert lines[0] == "launchHalvetra"
    assert warnings(lines) == []


def test_started_inside_the_build_folder_it_says_why(start_relay, tmp_path):
    inside = tmp_path / "_build" / "default"
    inside.mkdir(parents=True)
    lines = start_relay(cwd=inside).stop()
    assert warnings(lines) == [
        (
            "warning",
            "net.halvetra.directory-config",
            f"No custom working directory set for this scheme, using {inside}",
        )
    ]
