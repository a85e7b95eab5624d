"""Fractional-order (Grünwald–Letnikov) enhancement of grey images.

The same bits as the fracenhance tool: ``enhance(image)`` on a NumPy array
gives what ``fracenhance IMAGE`` writes for the same grey values. The
library's operations are here one for one, to study the intermediate
planes; ``fracenhance.tiled`` is the exact tiled core and
``fracenhance.dask`` enhances dask arrays of any size with it.
"""
from ._fracenhance import (
    Direction,
    contrast,
    directional_difference,
    directional_magnitude,
    enhance,
    enhance_adaptive,
    enhance_adaptive_words,
    enhance_fixed,
    enhance_fixed_words,
    gl_weights,
    local_variance,
    normalize_to_bytes,
    normalize_to_words,
    order_map,
    positive_median,
    psnr,
    tiled,
)

__all__ = [
    "Direction",
    "contrast",
    "directional_difference",
    "directional_magnitude",
    "enhance",
    "enhance_adaptive",
    "enhance_adaptive_words",
    "enhance_fixed",
    "enhance_fixed_words",
    "gl_weights",
    "local_variance",
    "normalize_to_bytes",
    "normalize_to_words",
    "order_map",
    "positive_median",
    "psnr",
    "tiled",
]
