"""The layer check on small trees of its own: it must catch what it is for."""
import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

ARCHITECTURE = """# x
<!-- layers -->
| folder | may include |
|---|---|
| `main.cpp` | `app/` |
| `app/` | `net/`, `text/` |
| `net/` | `text/` |
| `text/` | nothing |
<!-- /layers -->
"""


def check(tmp_path, files):
    (tmp_path / "architecture.md").write_text(ARCHITECTURE)
    for name, text in files.items():
        path = tmp_path / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run(
        [sys.executable, SCRIPT, "--src", tmp_path / "src", "--architecture",
         tmp_path / "architecture.md"],
        capture_output=True, text=True)


def test_passes_includes_that_go_down_or_stay(tmp_path):
    result = check(tmp_path, {
        "main.cpp": '#include "app/Run.h"\n',
        "app/Run.cpp": '#include "app/Run.h"\n#include "net/Loop.h"\n#include <vector>\n',
        "net/Loop.h": '#include "text/Utf8.h"\n',
    })
    assert result.returncode == 0, result.stdout


def test_fails_an_include_that_goes_up_or_across(tmp_path):
    result = check(tmp_path, {
        "net/Loop.cpp": '#include "net/Loop.h"\n\n#include "app/Run.h"\n',
        "text/Utf8.h": '  #  include "net/Loop.h"\n',
    })
    assert result.returncode == 1
    assert "net/Loop.cpp:3: net may not include app/" in result.stdout
    assert "text/Utf8.h:1: text may not include net/" in result.stdout


def test_fails_a_folder_without_a_row(tmp_path):
    result = check(tmp_path, {"rooms/Room.h": "\n"})
    assert result.returncode == 1
    assert "`rooms` has no row" in result.stdout
