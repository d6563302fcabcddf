"""Stand-in for qxpyobjects.net.objects: reaches the native module lazily."""


def native():
    from qxpyobjects import _qxobjects
    return _qxobjects
