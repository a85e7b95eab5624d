"""Brief waits for the OpenMP runtime's threads.

The runtime reads its wait settings once, while the extension module loads
it: unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set, its threads then spin
only briefly before they sleep, so that waiting threads take no CPU from
the threads that have work, the caller's or other programs'. restore()
takes the setting out of the environment again once the module is loaded,
so that no program started later inherits it.
"""
import os

_set_here = "OMP_WAIT_POLICY" not in os.environ and "GOMP_SPINCOUNT" not in os.environ
if _set_here:
    os.environ["GOMP_SPINCOUNT"] = "1000"


def restore():
    if _set_here:
        os.environ.pop("GOMP_SPINCOUNT", None)
