import os

import pytest
from hypothesis import settings

# Property tests check results, never speed: a loaded CI machine must not turn
# a slow example into a failure. "short" is for the runs under the sanitizers,
# where each example costs many times more.
settings.register_profile("qx", deadline=None, print_blob=True, database=None)
settings.register_profile("short", parent=settings.get_profile("qx"), max_examples=25)
settings.load_profile(os.environ.get("QX_HYPOTHESIS_PROFILE", "qx"))


@pytest.fixture(params=[KeyboardInterrupt, SystemExit, MemoryError, GeneratorExit], ids=lambda kind: kind.__name__)
def passing_error(request):
    """An exception that Python code called by the module may raise and that
    must come out of the call as this very object: a BaseException outside
    Exception, or MemoryError. Never cleared, never replaced by the text of
    an ordinary failure."""
    return request.param("raised by a hook")
