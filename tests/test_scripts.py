"""The shell scripts a user runs: scripts/env.sh, sourced into the user's own
shell, leaves that shell's options as they were, and a build root that
cannot be made stops scripts/demo, scripts/test, scripts/bench and a
qx_run call before their command runs. Each case runs bash in a clean
environment (no QX_IN_ROOT, so qx_run does not take the shortcut it takes
inside the root)."""
import pathlib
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

