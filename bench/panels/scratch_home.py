"""A scratch home folder for one run of the application, removed when the run is over.

The application's web processes end a moment after the application itself and may still write
into the home's cache while it is being removed; the removal is tried again until they are gone.
"""

import contextlib
import shutil
import tempfile
import time


@contextlib.contextmanager
def scratch_home(prefix, limit_s=10.0):
    home = tempfile.mkdtemp(prefix=prefix)
    try:
        yield home
    finally:
        deadline = time.monotonic() + limit_s
        while True:
            try:
                shutil.rmtree(home)
                break
            except FileNotFoundError:
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
