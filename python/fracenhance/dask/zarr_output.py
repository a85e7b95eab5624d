"""The zarr store a result is written to: a directory store that writes
only into a directory that exists. When a write fails, its temporary
directory is removed while tasks of the computation may still be running
(the threaded scheduler and a cluster both report the first failure at
once); such a task must fail too rather than make the directory again, as
the plain directory store would."""
import os
import uuid

import numpy as np
import zarr

from .outputs import write_failure


class StoreInPlace(zarr.storage.DirectoryStore):
    """Writes into directory; its failures name output, the name the
    directory will take."""

    def __init__(self, directory, output):
        super().__init__(directory)
        self.output = output

    def __setitem__(self, key, value):
        key = self._normalize_key(key)
        if "/" in key:
            raise KeyError(f"{key}: only a flat array is written here")
        path = os.path.join(self.path, key)
        partial = os.path.join(self.path, f".{key}.{uuid.uuid4().hex}.partial")
        data = value if isinstance(value, (bytes, bytearray)) else np.ascontiguousarray(value).tobytes()
        try:
            # Exclusive creation fails, as wanted, once the directory is gone.
            with open(partial, "xb") as file:
                file.write(data)
            os.replace(partial, path)
        except OSError as e:
            raise write_failure(self.output, e) from None
        finally:
            if os.path.exists(partial):
                os.remove(partial)
