"""How many event loops the relay runs: one per processor it may run on, within its CPU quota.

Each loop is a thread of its own, and nothing else differs between two relays
started alike, so the difference in their thread counts is the difference in
their loops. A relay pinned to one processor runs one loop: the baseline.
"""

import os
import pathlib
import time
import types

import pytest


def thread_count(relay) -> int:
    return len(os.listdir(f"/proc/{relay.proc.pid}/task"))


def cpu_controller() -> tuple[pathlib.Path, str] | None:
    """Where a cgroup with a CPU quota can be made: the mount point and "v2" or "v1"."""
    v1 = None
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        dash = fields.index("-")
        mount_point, kind, options = pathlib.Path(fields[4]), fields[dash + 1], fields[dash + 3]
        if kind == "cgroup2":
            control = mount_point / "cgroup.subtree_control"
            if control.exists() and "cpu" in control.read_text().split():
                return mount_point, "v2"
        elif kind == "cgroup" and "cpu" in options.split(",") and v1 is None:
            v1 = mount_point, "v1"
    return v1


@pytest.fixture
def quota_cgroup():
    """Makes cgroups with a CPU quota: make() returns launcher words that start a relay
    in a new one; above_limit is what the cgroup they are made in allows.

    Every cgroup made is removed at teardown, once the relays in it have ended (this
    fixture comes before start_relay, so its teardown runs after theirs).
    """
    if os.geteuid() != 0:
        pytest.skip("making a cgroup needs root")
    found = cpu_controller()
    if found is None:
        pytest.skip("no cpu controller where a cgroup of the test's own can take a quota")
    mount_point, version = found
    made: list[pathlib.Path] = []

    def limit_of(group: pathlib.Path) -> float:
        """The processors' worth that group's own quota allows; inf for none."""
        try:
            if version == "v2":
                quota, period = (group / "cpu.max").read_text().split()
            else:
                quota = (group / "cpu.cfs_quota_us").read_text().strip()
                period = (group / "cpu.cfs_period_us").read_text().strip()
            return int(quota) / int(period) if int(quota) > 0 else float("inf")
        except (OSError, ValueError):
            return float("inf")  # "max", or the real root, which has no cpu.max

    def make(quota_us: int, period_us: int) -> tuple[str, ...]:
        group = mount_point / f"halvetra-test-{os.getpid()}-{len(made)}"
        try:
            group.mkdir()
        except OSError as error:
            pytest.skip(f"cannot make a cgroup under {mount_point}: {error}")
        made.append(group)
        if version == "v2":
            (group / "cpu.max").write_text(f"{quota_us} {period_us}\n")
        else:
            (group / "cpu.cfs_period_us").write_text(f"{period_us}\n")
            (group / "cpu.cfs_quota_us").write_text(f"{quota_us}\n")
        # The shell joins the cgroup, then becomes the relay, which so starts inside it.
        return ("sh", "-c", 'echo $$ > "$0" && exec "$@"', str(group / "cgroup.procs"))

    # A container's own cgroup may be the mount's root and hold a quota of its own.
    yield types.SimpleNamespace(make=make, above_limit=limit_of(mount_point))
    for group in made:
        deadline = time.monotonic() + 10
        while True:
            try:
                group.rmdir()
                break
            except OSError as error:
                if time.monotonic() >= deadline:
                    pytest.fail(f"could not remove {group}: {error}")
                time.sleep(0.05)


def test_a_cpu_quota_caps_the_loops_rounded_up(quota_cgroup, start_relay):
    pinned = start_relay(launcher=("taskset", "-c", "0"))
    one_loop = thread_count(pinned)

    one_processor = start_relay(launcher=quota_cgroup.make(100_000, 100_000))
    assert thread_count(one_processor) == one_loop

    if len(os.sched_getaffinity(0)) < 2 or quota_cgroup.above_limit < 2:
        return  # 1.5 processors' worth is still one loop where only one processor is there
    # 1.5 processors' worth, over a period other than the default.
    one_and_a_half = start_relay(launcher=quota_cgroup.make(75_000, 50_000))
    assert thread_count(one_and_a_half) == one_loop + 1
