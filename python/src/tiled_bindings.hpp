// The tiled core as the submodule fracenhance.tiled.
#pragma once

#include <pybind11/pybind11.h>

namespace fracenhance::python {

void add_tiled_bindings(pybind11::module_ m);

} // namespace fracenhance::python
