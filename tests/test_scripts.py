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
    there; its wheel check only records the QX_JOBS it is given (the real one
    runs pip, not a stand-in)."""
    repo = tmp_path / "repo"
    shutil.copytree(ROOT / "scripts", repo / "scripts")
    (repo / "build").mkdir()
    (repo / "scripts" / "inner" / "wheel_check.sh").write_text(
        '#!/bin/sh\nprintf \'wheel_check.sh QX_JOBS=%s\\n\' "$QX_JOBS" >>"$QX_TEST_LOG"\n')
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


def run_inner(command, repo, tmp_path, env, jobs, code=0):
    if jobs is not None:
        env["QX_JOBS"] = jobs
    done = subprocess.run(["bash", "--norc", "--noprofile", *command], capture_output=True, text=True,
                          cwd=repo, timeout=120, check=False,
                          env={"HOME": str(tmp_path), "LANG": "C.UTF-8", "QX_IN_ROOT": "1", **env})
    assert done.returncode == code, done.stdout + done.stderr
    return done


@pytest.mark.parametrize("command", [["scripts/demo"], ["scripts/bench", "Url"]], ids=["demo", "bench"])
@pytest.mark.parametrize("jobs", ["3", None], ids=["QX_JOBS=3", "unset"])
def test_qx_jobs_sets_the_parallel_jobs_of_builds(command, jobs, scripts_copy, tmp_path):
    """Inside the root: every cmake build runs QX_JOBS jobs at once. cmake,
    ctest and the interpreter are stand-ins."""
    log = tmp_path / "log"
    env = stand_ins(tmp_path / "bin", log, ["cmake", "ctest", "python3.14"])
    run_inner(command, scripts_copy, tmp_path, env, jobs)
    calls = log.read_text().splitlines()
    want = f"-j{jobs or every_core()}"
    builds = [call for call in calls if call.startswith("cmake --build")]
    assert builds and all(call.split()[-1] == want for call in builds), calls
    assert not [call for call in calls if call.startswith("ctest")], calls


# The ctest stand-in of scripts/test. A Python test run named in QX_TEST_HOLD
# (by preset) holds until the last step before the wait, the fuzzers' ctest,
# has begun, so that every step before it sees that run still going; it gives
# up after about 30 seconds, which fails the script. One named in
# QX_TEST_FAIL fails.
CTEST = """#!/bin/sh
printf '%s\\n' "ctest $*" >>"$QX_TEST_LOG"
case "$*" in *" -R "*|*pydebug*) ;; *) exit 0 ;; esac
case " $QX_TEST_HOLD " in
  *" $2 "*)
    tries=0
    until grep -q '^ctest --preset fuzz' "$QX_TEST_LOG"; do
      tries=$((tries + 1)); [ "$tries" -le 1500 ] || exit 1
      sleep 0.02
    done ;;
esac
printf 'end %s\\n' "$2" >>"$QX_TEST_LOG"
case " $QX_TEST_FAIL " in *" $2 "*) echo "1 failed in $2"; exit 1 ;; esac
"""

# The foreground steps of scripts/test in order, each named by the start of
# its recorded call.
FOREGROUND = [
    "cmake --build --preset release", "ctest --preset release",
    "cmake --build --preset debug", "ctest --preset debug -E",
    "cmake --build --preset pydebug",
    "cmake --build --preset tsan", "ctest --preset tsan",
    "cmake --build --preset ft-check",
    "wheel_check.sh",
    "cmake --build --preset fuzz", "ctest --preset fuzz",
]


# QX_JOBS: the jobs of each FOREGROUND step, and the Python runs (by preset)
# that go to the background, when each of those lasts until the end. A run
# goes to the background when that leaves the foreground a job; the
# foreground takes QX_JOBS minus the runs going, at least 1.
def scripts_test_plan(jobs):
    table = {
        1: ([1] * 11, []),
        2: ([2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1], ["debug"]),
        3: ([3, 3, 3, 3, 2, 1, 1, 1, 1, 1, 1], ["debug", "pydebug"]),
        8: ([8, 8, 8, 8, 7, 6, 6, 6, 6, 6, 6], ["debug", "pydebug"]),
    }
    return table.get(jobs) or ([jobs] * 4 + [jobs - 1] + [jobs - 2] * 6, ["debug", "pydebug"])


@pytest.mark.parametrize("jobs", ["1", "2", "3", "8", None], ids=lambda jobs: f"QX_JOBS={jobs}")
def test_qx_jobs_bounds_everything_scripts_test_runs_at_once(jobs, scripts_copy, tmp_path):
    """Inside the root: the builds, the ctest runs and the wheel check take
    QX_JOBS minus the Python test runs going in the background, and a Python
    run goes to the background only when that leaves them a job; otherwise
    it runs before the next step. cmake, ctest and the interpreter are
    stand-ins."""
    log = tmp_path / "log"
    env = ctest_stand_in(tmp_path / "bin", log)
    steps, held = scripts_test_plan(int(jobs) if jobs else every_core())
    env["QX_TEST_HOLD"] = " ".join(held)
    done = run_inner(["scripts/test"], scripts_copy, tmp_path, env, jobs)
    calls = log.read_text().splitlines()

    foreground = [call for call in calls if call.startswith(tuple(FOREGROUND))]
    assert [next(step for step in FOREGROUND if call.startswith(step)) for call in foreground] == FOREGROUND
    given = [int(call.split("QX_JOBS=")[1]) if call.startswith("wheel_check.sh")
             else int(next(word for word in call.split() if word.startswith("-j"))[2:]) for call in foreground]
    assert given == steps, calls

    for preset, run, step in [("debug", "ctest --preset debug -R ^pytest$", "ctest --preset debug -E"),
                              ("pydebug", "ctest --preset pydebug", "cmake --build --preset pydebug")]:
        start, end = calls.index(run), calls.index(f"end {preset}")
        if preset in held:   # still going when the last step began
            assert end > calls.index(foreground[-1]), calls
        else:                # began and ended between its step and the next
            index = FOREGROUND.index(step)
            assert calls.index(foreground[index]) < start < end < calls.index(foreground[index + 1]), calls
    assert done.stdout.count(": passed ====") == 2
    assert done.stdout.rstrip().endswith("==== all tests passed ====")


def ctest_stand_in(folder, log):
    env = stand_ins(folder, log, ["cmake", "python3.14"])
    ctest = folder / "ctest"
    ctest.write_text(CTEST)
    ctest.chmod(0o755)
    return env


@pytest.mark.parametrize(("jobs", "held"), [("1", ""), ("8", "debug pydebug")], ids=["foreground", "background"])
def test_a_failing_python_run_fails_scripts_test(jobs, held, scripts_copy, tmp_path):
    """In the foreground it stops the script at once; in the background the
    script goes on and fails at the end. Either way its log is shown."""
    log = tmp_path / "log"
    env = ctest_stand_in(tmp_path / "bin", log)
    env.update(QX_TEST_HOLD=held, QX_TEST_FAIL="debug")
    done = run_inner(["scripts/test"], scripts_copy, tmp_path, env, jobs, code=1)
    calls = log.read_text().splitlines()
    assert "==== Python tests under ASan+UBSan: FAILED ====\n1 failed in debug\n" in done.stdout
    assert "all tests passed" not in done.stdout
    assert ("ctest --preset pydebug" in calls) == (jobs == "8")
    assert any(call.startswith("ctest --preset fuzz") for call in calls) == (jobs == "8")


@pytest.mark.parametrize("jobs", ["0", "-1", "two", "3 ", "10000", "1;touch /tmp/x"])
def test_a_bad_qx_jobs_stops_the_command_before_the_root(jobs, broken_root, tmp_path):
    done = bash(["scripts/demo"], tmp_path, QX_ROOT=str(broken_root), QX_JOBS=jobs)
    assert done.returncode != 0
    assert done.stderr == f"[env] QX_JOBS must be a whole number from 1 to 9999, not '{jobs}'\n"
    assert not (broken_root / "src").exists()


# ---- build progress ---------------------------------------------------------------------

# A cmake stand-in whose build prints what ninja prints: its checks of the
# build files, QX_TEST_STEPS numbered steps with a compiler warning after the
# third, then QX_TEST_END; it exits with QX_TEST_STATUS.
CMAKE = """#!/bin/bash
[ "$1" = --build ] || { echo "-- Configuring done"; exit 0; }
echo "[0/2] Re-checking globbed directories..."
for ((i = 1; i <= QX_TEST_STEPS; i++)); do
  echo "[$i/$QX_TEST_STEPS] Building CXX object step$i.o"
  [ "$i" != 3 ] || echo "step3.cpp:1:2: warning: unused variable 'x'"
done
[ -z "$QX_TEST_END" ] || echo "$QX_TEST_END"
exit "${QX_TEST_STATUS:-0}"
"""


@pytest.mark.parametrize(
    "steps, end, status, want",
    [
        (40, "", 0, ["step3.cpp:1:2: warning: unused variable 'x'", *[f"release: {n}/40" for n in range(4, 41, 4)],
                     "release: built"]),
        (3, "", 0, ["release: 1/3", "release: 2/3", "release: 3/3", "step3.cpp:1:2: warning: unused variable 'x'",
                    "release: built"]),
        (0, "ninja: no work to do.", 0, ["release: up to date"]),
        (2, "FAILED: step3.o\nninja: build stopped: subcommand failed.", 1,
         ["release: 1/2", "release: 2/2", "FAILED: step3.o", "ninja: build stopped: subcommand failed."]),
    ],
    ids=["forty-steps", "three-steps", "nothing-to-do", "failed"],
)
def test_a_build_shows_a_line_per_tenth_of_its_steps(steps, end, status, want, scripts_copy, tmp_path):
    """Compiler messages and a failure come out as they are; a failed build
    fails the script and does not say "built"."""
    folder = tmp_path / "bin"
    folder.mkdir()
    cmake = folder / "cmake"
    cmake.write_text(CMAKE)
    cmake.chmod(0o755)
    done = subprocess.run(["bash", "--norc", "--noprofile", "scripts/inner/build.sh", "release"],
                          capture_output=True, text=True, cwd=scripts_copy, timeout=60, check=False,
                          env={"PATH": f"{folder}:/usr/bin:/bin", "HOME": str(tmp_path), "QX_JOBS": "2",
                               "QX_TEST_STEPS": str(steps), "QX_TEST_END": end, "QX_TEST_STATUS": str(status)})
    assert (done.returncode, done.stdout.splitlines(), done.stderr) == (status, want, "")
