"""A short tour of qxpyobjects._qxobjects on CPython 3.14."""
import sys
import sysconfig

import qxpyobjects._qxobjects as qx

print(f"Python {sys.version.split()[0]}; free-threaded build: {bool(sysconfig.get_config_var('Py_GIL_DISABLED'))}")
print(f"module: {qx.__name__}")
print(f"doc: {qx.__doc__}")
print(f"attributes: {getattr(qx, '__all__', [])}")
