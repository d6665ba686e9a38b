"""scripts/install-deps against stand-in apt-get, dpkg and sudo first on PATH.

The stand-ins log each call; the policy-rc.d the script manages lives in a
temporary folder, so nothing here touches the machine's packages or its own.
"""

import os
import pathlib
import stat
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts/install-deps"

STAND_INS = {
    # dpkg -s PACKAGE: missing when named in $MISSING ("*" for every package).
    "dpkg": """
        set -f
        for p in $MISSING; do [ "$p" = "*" ] || [ "$p" = "$2" ] && exit 1; done
        exit 0
    """,
    # Records whether the policy was in place while installing, and chatters as apt does.
    "apt-get": """
        if [ -e "$HALVETRA_POLICY_RC_D" ]; then policy=policy; else policy=no-policy; fi
        echo "apt-get $policy $*" >> "$LOG"
        echo "Unpacking $1 ..."
        echo "debconf: falling back to frontend: Readline" >&2
        [ "$1" = install ] && exit "${APT_STATUS:-0}"
        exit 0
    """,
    "sudo": """
        echo "sudo $*" >> "$LOG"
        exec "$@"
    """,
    # A machine's own Node.js counts; these keep the host's out of the picture.
    "node": "exit 0",
    "npm": "exit 0",
}

THEIR_POLICY = "#!/bin/sh\n# the machine's own\nexit 101\n"


@pytest.fixture
def run(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in STAND_INS.items():
        path = bin_dir / name
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(0o755)
    log = tmp_path / "log"
    policy = tmp_path / "policy-rc.d"
    (tmp_path / "tmp").mkdir()

    def run_script(*args, missing="", apt_status=0, policy_there=False, user=False):
        if policy_there:
            policy.write_text(THEIR_POLICY)
        if user:
            (bin_dir / "id").write_text("#!/bin/sh\necho 1000\n")
            (bin_dir / "id").chmod(0o755)
        env = {
            "PATH": f"{bin_dir}:/usr/bin:/bin",
            "LOG": str(log),
            "MISSING": missing,
            "APT_STATUS": str(apt_status),
            "HALVETRA_POLICY_RC_D": str(policy),
            "TMPDIR": str(tmp_path / "tmp"),
        }
        result = subprocess.run(["bash", str(SCRIPT), *args], env=env,
                                capture_output=True, text=True, timeout=30)
        calls = log.read_text().splitlines() if log.exists() else []
        return result, calls, policy

    return run_script


def installed(calls):
    """The packages of the apt-get install call, and whether the policy was there then."""
    (line,) = [c for c in calls if c.startswith("apt-get") and " install " in c]
    words = line.split()
    return words[1] == "policy", set(words[words.index("--no-install-recommends") + 1:])


def test_nothing_missing_installs_nothing(run):
    result, calls, policy = run("--all")
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("", "")
    assert calls == []
    assert not policy.exists()


@pytest.mark.parametrize("policy_there", [False, True], ids=["no-policy", "own-policy"])
@pytest.mark.parametrize("apt_status", [0, 100], ids=["apt-ok", "apt-fails"])
def test_exit_status_and_policy_rc_d(run, policy_there, apt_status):
    result, calls, policy = run(missing="cmake libssl-dev", apt_status=apt_status,
                                policy_there=policy_there)
    assert result.returncode == apt_status, result.stderr
    assert calls[0].startswith("apt-get policy update")
    policy_during_install, packages = installed(calls)
    assert policy_during_install
    assert packages == {"cmake", "libssl-dev"}
    if policy_there:
        # The machine's own is left exactly as it was.
        assert policy.read_text() == THEIR_POLICY
    else:
        assert not policy.exists()


def test_apt_output_goes_to_a_log_named_only_on_failure(tmp_path, run):
    result, _, _ = run(missing="cmake")
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("install-deps: installing build (1 package)\n", "")
    assert list((tmp_path / "tmp").iterdir()) == []

    result, _, _ = run(missing="cmake", apt_status=100)
    assert result.returncode == 100
    assert "Unpacking" not in result.stdout + result.stderr
    (log,) = (tmp_path / "tmp").iterdir()
    assert result.stderr == f"install-deps: apt-get failed (exit status 100); its output is in {log}\n"
    text = log.read_text()
    assert "Unpacking update ..." in text and "Unpacking install ..." in text
    assert "debconf: falling back" in text


@pytest.mark.parametrize(
    "args, missing, lines",
    [
        (("package",), "cmake g++ dpkg-dev file", ["build (2 packages)", "package (2 packages)"]),
        # dpkg-dev and file are in both: they count for the group named first.
        (("test", "package"), "cmake g++ dpkg-dev file", ["build (2 packages)", "test (2 packages)"]),
        (("package", "test"), "cmake g++ dpkg-dev file", ["build (2 packages)", "package (2 packages)"]),
        # Nothing missing in build: no line for it. A group named twice counts once.
        (("dev", "dev"), "libgtest-dev", ["dev (1 package)"]),
    ],
)
def test_one_line_per_group_it_installs(run, args, missing, lines):
    result, calls, _ = run(*args, missing=missing)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"install-deps: installing {line}" for line in lines]
    _, packages = installed(calls)
    assert packages == set(missing.split())


def test_all_counts_each_package_once(run):
    result, calls, _ = run("--all", missing="*")
    assert result.returncode == 0, result.stderr
    counts = {}
    for line in result.stdout.splitlines():
        group, count, _ = line.removeprefix("install-deps: installing ").split()
        counts[group] = int(count.lstrip("("))
    # package's two are in test too, which comes first.
    assert list(counts) == ["build", "dev", "test", "fuzz", "tools", "bench"]
    _, packages = installed(calls)
    assert sum(counts.values()) == len(packages)


def test_policy_it_writes_refuses_service_starts(tmp_path, run):
    (tmp_path / "bin/apt-get").write_text(
        '#!/bin/sh\n[ "$1" = install ] && { "$HALVETRA_POLICY_RC_D"; echo "rc $?" >> "$LOG"; }\nexit 0\n')
    result, calls, _ = run(missing="cmake")
    assert result.returncode == 0, result.stderr
    assert calls == ["rc 101"]


@pytest.mark.parametrize(
    "args, wanted, unwanted",
    [
        ((), {"cmake", "g++", "libasio-dev", "libssl-dev"},
         {"libgtest-dev", "libbenchmark-dev", "python3-pytest", "clang", "chromium",
          "python3-matplotlib"}),
        (("dev", "fuzz"), {"cmake", "libgtest-dev", "libbenchmark-dev", "clang"},
         {"chromium", "python3-matplotlib", "clang-format"}),
        (("--all",), {"cmake", "libgtest-dev", "python3-pytest", "avahi-daemon", "chromium",
                      "clang", "clang-format", "python3-matplotlib"}, set()),
    ],
    ids=["build-only", "groups", "all"],
)
def test_groups_choose_the_packages(run, args, wanted, unwanted):
    result, calls, _ = run(*args, missing="*")
    assert result.returncode == 0, result.stderr
    _, packages = installed(calls)
    assert wanted <= packages
    assert not unwanted & packages
    # Node.js counts when the machine has its own.
    assert not {"nodejs", "npm"} & packages


def test_unknown_group_fails_before_installing(run):
    result, calls, _ = run("everything", missing="*")
    assert result.returncode == 2
    assert "no group 'everything'" in result.stderr
    assert calls == []


def test_a_user_installs_through_sudo(run):
    result, calls, policy = run(missing="cmake", user=True)
    assert result.returncode == 0, result.stderr
    assert any(c.startswith("sudo apt-get update") for c in calls)
    assert any(c.startswith("sudo env DEBIAN_FRONTEND=noninteractive apt-get install") for c in calls)
    assert any(c.startswith("sudo rm -f") for c in calls)
    assert not policy.exists()
