import importlib
import sys

import qxpyobjects._qxobjects as qx


def test_module_imports_with_its_docstring():
    assert qx.__name__ == "qxpyobjects._qxobjects"
    assert qx.__doc__
