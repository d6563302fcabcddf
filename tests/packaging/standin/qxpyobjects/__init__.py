"""Stand-in for the qxpyobjects package (wheel check)."""

STANDIN = "qxpyobjects stand-in"
