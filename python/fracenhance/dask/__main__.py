"""python3 -m fracenhance.dask INPUT OUTPUT [--alpha A] [--depth 8|16] [--scheduler ADDRESS] [--chunk N]

Enhances a zarr array or TIFF image too large for one machine's memory,
bit-identical to the fracenhance tool, on the threaded scheduler or on the
Dask cluster at ADDRESS. INPUT and OUTPUT are zarr directories, or TIFF
files when they end in .tif or .tiff (the first page of a TIFF input, grey
by the tool's rule; a TIFF output tiled 512 x 512, deflate). The output
replaces an old one only once it is complete; an output that is the input
is refused.
"""
import argparse
import sys

import dask
from dask.diagnostics import ProgressBar

import fracenhance.dask as fd
from fracenhance.dask.outputs import check_not_input, check_writable


def _compute(client, label, collection):
    """Computes with a progress bar: Dask's own for the local schedulers,
    distributed's for a cluster."""
    print(label, file=sys.stderr)
    if client is None:
        with ProgressBar(out=sys.stderr):
            return dask.compute(collection)[0]
    from distributed import progress
    future = client.compute(collection)
    progress(future)
    print(file=sys.stderr)
    return future.result()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m fracenhance.dask", description=__doc__.split("\n\n")[1])
    parser.add_argument("input", help="zarr directory or TIFF file")
    parser.add_argument("output", help="zarr directory or TIFF file (.tif, .tiff)")
    parser.add_argument("--alpha", type=float, default=None, help="fixed order above 0; adaptive when omitted")
    parser.add_argument("--depth", type=int, choices=(8, 16), default=8,
                        help="bits of the result: 8 (uint8) or 16 (uint16, stretched onto 0..65535)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="address of a Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--chunk", type=int, default=2048, metavar="N", help="chunk side in pixels (2048)")
    parser.add_argument("--threads", type=int, default=1, metavar="T", help="OpenMP threads per task (1)")
    args = parser.parse_args(argv)
    if args.chunk < 1:
        parser.error("--chunk must be at least 1")

    client = None
    try:
        check_not_input(args.input, args.output)
        check_writable(args.output)
        if args.scheduler:
            from distributed import Client
            client = Client(args.scheduler)
        source = fd.read(args.input, args.chunk, args.depth)
        statistics = fd.whole_image_statistics(source, args.alpha, args.threads, args.depth)
        statistics = _compute(client, "Whole-image statistics", statistics)
        result = fd.stretch(source, args.alpha, statistics, args.threads, args.depth)
        if args.output.lower().endswith((".tif", ".tiff")):
            print(f"Writing {args.output}", file=sys.stderr)
            fd.write(result, args.output)
        else:
            fd.write(result, args.output, lambda store: _compute(client, f"Writing {args.output}", store))
    except (ValueError, TypeError, OSError, KeyError) as e:
        print(f"fracenhance.dask: {e}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
