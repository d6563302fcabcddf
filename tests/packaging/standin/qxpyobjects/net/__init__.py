"""Stand-in for qxpyobjects.net (wheel check)."""
