"""The README's Dask example: a sample photo tiled 4 x 4 into a zarr array,
enhanced on a local cluster of two worker processes, written to zarr."""
import dask.array as da
import distributed
import numpy as np
import zarr
from PIL import Image

import fracenhance.dask

if __name__ == "__main__":
    photo = np.asarray(Image.open("samples/camera.png").convert("L"))
    zarr.save_array("photo.zarr", np.tile(photo, (4, 4)), chunks=(512, 512))
    # Every server on loopback, the scheduler's and workers' HTTP ones too.
    with distributed.LocalCluster(n_workers=2, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster):
        result = fracenhance.dask.enhance(da.from_zarr("photo.zarr"))  # lazy, the same chunks
        da.to_zarr(result, "photo_enhanced.zarr", overwrite=True)
    print("photo_enhanced.zarr:", zarr.open("photo_enhanced.zarr").shape)
