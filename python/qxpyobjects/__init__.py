"""Package directory for the native module ``qxpyobjects._qxobjects``."""
