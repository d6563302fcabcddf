from hypothesis import settings

# Property tests check results, never speed: a loaded CI machine must not turn
# a slow example into a failure.
settings.register_profile("qx", deadline=None, print_blob=True, database=None)
settings.load_profile("qx")
