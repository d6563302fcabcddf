import os

from hypothesis import settings

# Property tests check results, never speed: a loaded CI machine must not turn
# a slow example into a failure. "short" is for the runs under the sanitizers,
# where each example costs many times more.
settings.register_profile("qx", deadline=None, print_blob=True, database=None)
settings.register_profile("short", parent=settings.get_profile("qx"), max_examples=25)
settings.load_profile(os.environ.get("QX_HYPOTHESIS_PROFILE", "qx"))
