// Image files as the tool reads and writes them: imread through the tool's
// confined decoder and grey rule, imwrite with its PNG encoder and its
// atomic replacement.
#pragma once

#include <pybind11/pybind11.h>

namespace fracenhance::python {

void add_image_file_bindings(pybind11::module_& m);

} // namespace fracenhance::python
