"""The examples of README.md run as they stand: every ```python block, in
the order of the file, each in a fresh namespace (a block carries its own
imports), so that a reader can copy any one of them alone. Blocks of other
languages (sh, the layout tree) are not run. Also runs the longer tour,
scripts/inner/demo.py."""
import pathlib
import re
import runpy

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DEMO = ROOT / "scripts" / "inner" / "demo.py"

# A fenced block: the opening fence with its language, the body, the closing fence.
FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
# Languages the README may use; "" is the plain block of the layout tree.
NOT_RUN = {"", "sh"}


def fenced_blocks():
    """(language, first line number of the body, body) of every fenced block."""
    text = README.read_text(encoding="utf-8")
    return [
        (m.group(1).strip(), text.count("\n", 0, m.start(2)) + 1, m.group(2))
        for m in FENCE.finditer(text)
    ]


PYTHON_BLOCKS = [(line, body) for language, line, body in fenced_blocks() if language == "python"]


def test_every_block_is_python_or_not_meant_to_run():
    """A block marked otherwise ("py", "python3", ...) would be skipped
    silently instead of run."""
    unknown = [(language, line) for language, line, _ in fenced_blocks() if language not in NOT_RUN | {"python"}]
    assert unknown == []
    assert PYTHON_BLOCKS, "README.md has no python blocks to run"


@pytest.mark.parametrize(("line", "source"), PYTHON_BLOCKS, ids=[f"line{line}" for line, _ in PYTHON_BLOCKS])
def test_python_block_runs(line, source):
    # Compiled under the README's name with the block's own line numbers,
    # so a failure's traceback points at the line of README.md.
    code = compile("\n" * (line - 1) + source, str(README), "exec")
    exec(code, {"__name__": "__readme__"})  # noqa: S102 - the README's own examples


def test_demo_runs(capsys):
    runpy.run_path(str(DEMO), run_name="__main__")
    out = capsys.readouterr().out
    assert out.splitlines()[1].startswith("qxpyobjects._qxobjects: ")
