// NumPy arrays in and out of the library's planes, argument checks that
// name the argument, and the per-call OpenMP team.
#pragma once

#include <fracenhance/image.hpp>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace fracenhance::python {

namespace py = pybind11;

// A 2-D grey image read into a plane of floats.
struct GreyImage {
    Plane plane;
    std::int32_t width = 0, height = 0;
};

// Reads a 2-D uint8, uint16 or float32 array of any strides into a plane,
// converting each value to float; the array itself is never copied first.
// ValueError naming `name` for anything else (other dimensions, dtypes, an
// empty or oversized array, float values that are not finite); TypeError
// for an object that is no array at all. Releases the GIL while reading.
GreyImage grey_image(const py::handle& image, const char* name);

// A 2-D or flat float32 / uint8 / uint16 array as a plane, bytes or words,
// for the operations on intermediate planes and results; ValueError naming
// `name` otherwise. `shape` receives the array's shape.
Plane float_plane(const py::handle& values, const char* name, std::vector<py::ssize_t>& shape);
BytePlane byte_plane(const py::handle& values, const char* name, std::vector<py::ssize_t>& shape);
WordPlane word_plane(const py::handle& values, const char* name, std::vector<py::ssize_t>& shape);

// New arrays of that shape that own the plane's memory: no copy.
py::array to_array(Plane&& plane, const std::vector<py::ssize_t>& shape);
py::array to_array(BytePlane&& plane, const std::vector<py::ssize_t>& shape);
py::array to_array(WordPlane&& plane, const std::vector<py::ssize_t>& shape);

// threads=None or a count of at least 1; ValueError otherwise.
std::optional<int> thread_count(const py::object& threads);

// Runs f without the GIL on an OpenMP team of `threads` (the runtime's
// default when empty), restoring this thread's default afterwards. The
// team size is a per-thread setting, so concurrent calls from several
// Python threads each keep their own.
template <class F>
auto without_gil(std::optional<int> threads, F&& f)
{
    py::gil_scoped_release release;
    struct Restore {
        int threads;
        ~Restore() { omp_set_num_threads(threads); }
    } restore{omp_get_max_threads()};
    if (threads)
        omp_set_num_threads(*threads);
    return f();
}

[[noreturn]] void value_error(const std::string& message);
[[noreturn]] void memory_error(const std::string& message);

} // namespace fracenhance::python
