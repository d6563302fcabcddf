"""The shell scripts a user runs: scripts/env.sh, sourced into the user's own
shell, leaves that shell's options as they were, and a build root that
cannot be made stops scripts/demo, scripts/test, scripts/bench and a
qx_run call before their command runs, and QX_JOBS sets the parallel jobs
of the builds and of ctest inside the root. Each case runs bash in a clean
environment (no QX_IN_ROOT, so qx_run does not take the shortcut it takes
inside the root, unless a case sets it to run the inner scripts)."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
ENV_SH = ROOT / "scripts" / "env.sh"


def bash(args, home, stdin=None, **extra):
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "HISTFILE": "/dev/null",
        **extra,
    }
    return subprocess.run(
        ["bash", "--norc", "--noprofile", *args],
        input=stdin,
        capture_output=True,
        text=True,
        env=env,
        cwd=ROOT,
        timeout=120,
        check=False,
    )


@pytest.mark.parametrize(
    "options",
    ["set +euo pipefail", "set -euo pipefail", "set -u", "set -o pipefail", "set -e +u"],
)
def test_sourcing_env_keeps_the_shell_options(options, tmp_path):
    script = f"""{options}
set -o
echo ====
source {ENV_SH}
set -o
"""
    done = bash(["-c", script], tmp_path)
    assert done.returncode == 0, done.stderr
    before, after = done.stdout.split("====\n")
    assert after == before


def test_interactive_shell_survives_a_failing_command_after_sourcing(tmp_path):
    done = bash(["-i"], tmp_path, stdin=f"source {ENV_SH}\nfalse\necho still here\n")
    assert "still here" in done.stdout
    assert done.returncode == 0


@pytest.fixture
def broken_root(tmp_path):
    """A root that looks made (it has apt-get) but in which nothing runs, so
    installing the toolchain into it fails."""
    root = tmp_path / "root"
    (root / "usr" / "bin").mkdir(parents=True)
    apt = root / "usr" / "bin" / "apt-get"
    apt.write_text("#!/bin/sh\nexit 0\n")
    apt.chmod(0o755)
    return root


@pytest.mark.parametrize(
    "command, code",
    [
        (["scripts/demo"], None),
        (["scripts/test"], None),
        (["scripts/bench", "Url"], None),
        (["-c", f"source {ENV_SH}; qx_run 'touch /src/ran' || exit 3; echo went on"], 3),
        (["-c", f"set -e; source {ENV_SH}; qx_run 'touch /src/ran'; echo went on"], None),
    ],
    ids=["demo", "test", "bench", "qx_run-or", "qx_run-errexit"],
)
def test_a_root_that_cannot_be_made_stops_the_command(command, code, broken_root, tmp_path):
    done = bash(command, tmp_path, QX_ROOT=str(broken_root))
    assert done.returncode != 0
    if code is not None:
        assert done.returncode == code
    assert "went on" not in done.stdout
    # Neither marked as ready nor entered.
    assert not (broken_root / ".qx-packages").exists()
    assert not (broken_root / "src").exists()
    assert "installing the toolchain into the root" in done.stderr



# ---- QX_JOBS: the number of parallel jobs ---------------------------------------------

RECORDER = """#!/bin/sh
printf '%s\\n' "$(basename "$0") $*" >>"$QX_TEST_LOG"
"""


def stand_ins(folder, log, names):
    """Programs on PATH that only append their name and arguments to `log`."""
    folder.mkdir()
    for name in names:
        program = folder / name
        program.write_text(RECORDER)
        program.chmod(0o755)
    return {"PATH": f"{folder}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "QX_TEST_LOG": str(log)}


@pytest.fixture
def scripts_copy(tmp_path):
    """The scripts in a repository of their own, so that what they write goes
    there; its wheel check does nothing (it runs pip, not a stand-in)."""
    repo = tmp_path / "repo"
    shutil.copytree(ROOT / "scripts", repo / "scripts")
    (repo / "build").mkdir()
    (repo / "scripts" / "inner" / "wheel_check.sh").write_text("#!/bin/sh\nexit 0\n")
    return repo


SCRIPTS = [["scripts/demo"], ["scripts/test"], ["scripts/bench", "Url"]]
SCRIPT_IDS = ["demo", "test", "bench"]


def every_core():
    return len(os.sched_getaffinity(0))


@pytest.mark.parametrize("command", SCRIPTS, ids=SCRIPT_IDS)
@pytest.mark.parametrize("jobs", ["3", None], ids=["QX_JOBS=3", "unset"])
def test_qx_jobs_reaches_the_build_root(command, jobs, tmp_path):
    """qx_run enters the root with `env -i`: QX_JOBS is passed in by name,
    every core when unset. unshare, mount and chroot are stand-ins here; the
    chroot one records the environment the command would get."""
    root = tmp_path / "root"
    root.mkdir()
    log = tmp_path / "log"
    env = stand_ins(tmp_path / "bin", log, ["mount", "chroot"])
    unshare = tmp_path / "bin" / "unshare"
    unshare.write_text('#!/bin/sh\nshift 2\nexec "$@"\n')   # drops "-m --"
    unshare.chmod(0o755)
    packages = bash(["-c", f"source {ENV_SH}; printf '%s\\n' \"${{QX_PACKAGES[@]}}\""], tmp_path).stdout
    (root / ".qx-packages").write_text(packages)
    if jobs is not None:
        env["QX_JOBS"] = jobs
    done = bash(command, tmp_path, QX_ROOT=str(root), **env)
    assert done.returncode == 0, done.stderr
    entered = [line for line in log.read_text().splitlines() if line.startswith("chroot ")]
    assert len(entered) == 1
    assert f" QX_JOBS={jobs or every_core()} /bin/bash -c cd /src && " in entered[0]


@pytest.mark.parametrize("command", SCRIPTS, ids=SCRIPT_IDS)
@pytest.mark.parametrize("jobs", ["3", None], ids=["QX_JOBS=3", "unset"])
def test_qx_jobs_sets_the_parallel_jobs_of_builds_and_ctest(command, jobs, scripts_copy, tmp_path):
    """Inside the root: every cmake build and every ctest run of several tests
    runs QX_JOBS jobs at once. cmake, ctest and the interpreter are stand-ins."""
    log = tmp_path / "log"
    env = stand_ins(tmp_path / "bin", log, ["cmake", "ctest", "python3.14"])
    if jobs is not None:
        env["QX_JOBS"] = jobs
    done = subprocess.run(["bash", "--norc", "--noprofile", *command], capture_output=True, text=True,
                          cwd=scripts_copy, timeout=120, check=False,
                          env={"HOME": str(tmp_path), "LANG": "C.UTF-8", "QX_IN_ROOT": "1", **env})
    assert done.returncode == 0, done.stderr
    calls = log.read_text().splitlines()
    want = f"-j{jobs or every_core()}"
    builds = [call for call in calls if call.startswith("cmake --build")]
    assert builds and all(call.split()[-1] == want for call in builds), calls
    runs = [call for call in calls if call.startswith("ctest") and "-R ^pytest$" not in call
            and "pydebug" not in call]
    assert all(want in call.split() for call in runs), calls
    assert len(runs) == (4 if command == ["scripts/test"] else 0)


@pytest.mark.parametrize("jobs", ["0", "-1", "two", "3 ", "10000", "1;touch /tmp/x"])
def test_a_bad_qx_jobs_stops_the_command_before_the_root(jobs, broken_root, tmp_path):
    done = bash(["scripts/demo"], tmp_path, QX_ROOT=str(broken_root), QX_JOBS=jobs)
    assert done.returncode != 0
    assert done.stderr == f"[env] QX_JOBS must be a whole number from 1 to 9999, not '{jobs}'\n"
    assert not (broken_root / "src").exists()
