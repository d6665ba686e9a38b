"""What `cmake --install` and `cpack` produce from a build: files, man page, unit, completion, package."""

import gzip
import os
import pathlib
import re
import shutil
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("HALVETRA_BUILD_DIR", "")).resolve()
COMPLETION_LIBRARY = pathlib.Path("/usr/share/bash-completion/bash_completion")
SYSTEM_PREFIX = "/usr/local"
UNIT = "lib/systemd/system/halvetra.service"


def install(destdir: pathlib.Path, prefix: str) -> pathlib.Path:
    """Stages an install for prefix under destdir, as a packager does; returns where it landed."""
    if not (BUILD / "CMakeCache.txt").is_file():
        pytest.fail("HALVETRA_BUILD_DIR must name a configured build; run through ctest")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", prefix],
                   env={**os.environ, "DESTDIR": str(destdir)}, check=True, capture_output=True)
    return destdir / prefix.lstrip("/")


def need(tool):
    if shutil.which(tool) is None:
        pytest.fail(f"{tool} is not installed (scripts/install-deps test)")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory) -> pathlib.Path:
    return install(tmp_path_factory.mktemp("destdir"), SYSTEM_PREFIX)


def test_installs_binary_man_page_unit_and_completion(prefix):
    binary = prefix / "bin/halvetra"
    assert os.access(binary, os.X_OK)
    assert (prefix / "share/man/man1/halvetra.1.gz").is_file()
    assert (prefix / "share/bash-completion/completions/halvetra").is_file()
    unit = (prefix / UNIT).read_text()
    assert f"ExecStart={SYSTEM_PREFIX}/bin/halvetra serve\n" in unit
    assert "Restart=on-failure\n" in unit
    assert "Type=notify\n" in unit  # the binary must send READY=1, or every start times out
    # The installed binary runs on its own.
    run = subprocess.run([binary, "--autocomplete"], capture_output=True, text=True, timeout=10)
    assert run.returncode == 0
    assert run.stdout.splitlines()[-1] == "serve routes boot"


@pytest.mark.parametrize(
    "install_prefix, gets_unit",
    [
        ("/usr", True),
        ("/usr/local/", True),
        ("/opt/halvetra", True),
        ("/home/ana/.local", False),  # a user manager cannot run a DynamicUser= service
        ("/root/.local", False),
        ("/srv/halvetra", False),  # systemd never looks there
        ("/usr/local-build", False),
    ],
)
def test_only_a_system_prefix_gets_the_unit(tmp_path, install_prefix, gets_unit):
    installed = install(tmp_path, install_prefix)
    assert os.access(installed / "bin/halvetra", os.X_OK)
    assert (installed / UNIT).is_file() == gets_unit


def test_man_page_renders_without_warnings(prefix):
    run = subprocess.run(
        ["man", "--warnings", "-l", str(prefix / "share/man/man1/halvetra.1.gz")],
        capture_output=True, text=True, timeout=30,
        env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""},
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    text = run.stdout
    for heading in ("NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "SEE ALSO"):
        assert f"\n{heading}\n" in text
    assert "_quillodyne._tcp" in text
    assert "--unix-socket path" in text


def test_unit_passes_systemd_analyze_verify(prefix, tmp_path):
    need("systemd-analyze")
    # verify wants ExecStart= to exist, so this copy names the staged binary.
    unit = tmp_path / "halvetra.service"
    unit.write_text((prefix / UNIT).read_text().replace(
        f"ExecStart={SYSTEM_PREFIX}/bin/halvetra", f"ExecStart={prefix}/bin/halvetra"))
    run = subprocess.run(
        ["systemd-analyze", "verify", "--man=no", str(unit)],
        capture_output=True, text=True, timeout=60,
    )
    assert run.returncode == 0, run.stderr
    problems = [line for line in run.stderr.splitlines() if "halvetra.service" in line]
    assert problems == [], run.stderr


def test_unit_is_locked_down(prefix):
    need("systemd-analyze")
    # An exposure of 2.5 or less is what systemd rates "OK".
    run = subprocess.run(
        ["systemd-analyze", "security", "--offline=yes", "--threshold=25", str(prefix / UNIT)],
        capture_output=True, text=True, timeout=60,
    )
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize(
    "line, expected",
    [
        ("halvetra ", ["boot", "routes", "serve"]),
        ("halvetra s", ["serve"]),
        ("halvetra serve --u", ["--unix-socket"]),
        ("halvetra --b", ["--bind"]),  # serve is the default command
        ("halvetra --v", ["--version"]),
        ("halvetra serve --v", []),  # only the first word may be --version
        ("halvetra serve --env p", ["production"]),
        ("halvetra routes ", []),
    ],
)
def test_bash_completion(prefix, line, expected):
    if not COMPLETION_LIBRARY.is_file():
        pytest.fail("bash-completion is not installed (scripts/install-deps test)")
    script = f"""
        source {COMPLETION_LIBRARY}
        source {prefix}/share/bash-completion/completions/halvetra
        COMP_LINE={line!r}
        COMP_POINT=${{#COMP_LINE}}
        read -ra COMP_WORDS <<< "$COMP_LINE"
        [[ "$COMP_LINE" == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
        _halvetra halvetra "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    run = subprocess.run(
        ["bash", "-c", script], capture_output=True, text=True, timeout=30,
        env={**os.environ, "PATH": f"{prefix}/bin:{os.environ['PATH']}"},
    )
    assert run.returncode == 0, run.stderr
    assert sorted(filter(None, run.stdout.splitlines())) == expected


def test_debian_package_pulls_runtime_libraries_and_carries_the_files(tmp_path):
    need("dpkg-deb")
    need("lintian")
    subprocess.run(
        ["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(tmp_path)],
        check=True, capture_output=True, timeout=300,
    )
    (package,) = tmp_path.glob("halvetra_*.deb")
    depends = subprocess.run(["dpkg-deb", "-f", str(package), "Depends"],
                             check=True, capture_output=True, text=True).stdout
    for library in ("libc6", "libstdc++6", "libavahi-client3", "libssl3",
                    "libhttp-parser2.9", "libsimdjson14", "libhiredis0.14"):
        assert library in depends, depends
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    assert os.access(root / "usr/bin/halvetra", os.X_OK)
    assert (root / "usr/share/man/man1/halvetra.1.gz").is_file()
    assert (root / "usr/share/bash-completion/completions/halvetra").is_file()
    unit = (root / "usr/lib/systemd/system/halvetra.service").read_text()
    assert "ExecStart=/usr/bin/halvetra serve\n" in unit
    # A new version needs its changelog entry.
    version = subprocess.run(["dpkg-deb", "-f", str(package), "Version"],
                             check=True, capture_output=True, text=True).stdout.strip()
    changelog = gzip.decompress((root / "usr/share/doc/halvetra/changelog.gz").read_bytes())
    assert re.match(rb"halvetra \(([^)]+)\)", changelog)[1].decode() == version

    lintian = subprocess.run(["lintian", "--fail-on", "error,warning", str(package)],
                             capture_output=True, text=True, timeout=300)
    assert lintian.returncode == 0, lintian.stdout + lintian.stderr
