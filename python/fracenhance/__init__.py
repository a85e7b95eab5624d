"""Fractional-order (Grünwald–Letnikov) enhancement of grey images.

The same bits as the fracenhance tool: ``enhance(imread(path), alpha)``
gives what ``fracenhance PATH alpha`` writes, and ``imwrite`` writes it as
the tool does. ``enhance`` takes the arrays people hold (grey or RGB(A),
uint8, uint16 or other integers, float32 grey values) as the tool reads a
file of those samples. The library's operations are here one for one, to
study the intermediate planes; ``fracenhance.tiled`` is the exact tiled
core and ``fracenhance.dask`` enhances dask arrays of any size with it.
"""
from . import _brief_waits
from ._fracenhance import (
    Direction,
    check_alpha,
    contrast,
    directional_difference,
    directional_magnitude,
    enhance,
    enhance_adaptive,
    enhance_adaptive_words,
    enhance_fixed,
    enhance_fixed_words,
    gl_weights,
    imread,
    imwrite,
    local_variance,
    normalize_to_bytes,
    normalize_to_words,
    order_map,
    positive_median,
    psnr,
    tiled,
)

_brief_waits.restore()

__all__ = [
    "Direction",
    "check_alpha",
    "contrast",
    "directional_difference",
    "directional_magnitude",
    "enhance",
    "enhance_adaptive",
    "enhance_adaptive_words",
    "enhance_fixed",
    "enhance_fixed_words",
    "gl_weights",
    "imread",
    "imwrite",
    "local_variance",
    "normalize_to_bytes",
    "normalize_to_words",
    "order_map",
    "positive_median",
    "psnr",
    "tiled",
]
