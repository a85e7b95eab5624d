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

// How an array's samples become grey values.
enum class GreyRule {
    // A 2-D uint8, uint16 or float32 array, every value as it is: the
    // library's operations on planes.
    Values,
    // As the tool reads an image file holding these samples, at depth 8 or
    // 16: uint8 arrays are 8-bit files, uint16 arrays 16-bit files (their
    // high byte at depth 8), other integer arrays hold values of the depth's
    // range; H x W x 3 and H x W x 4 arrays are colour (alpha left out),
    // reduced to grey by the tool's rule; float32 grey values as they are.
    Depth8,
    Depth16,
};

// A 2-D grey image read into a plane of floats, and the largest magnitude
// among its values.
struct GreyImage {
    Plane plane;
    std::int32_t width = 0, height = 0;
    float largest = 0.0f;
};

// An image array checked against a rule, not yet read.
struct ImageArray {
    py::array array;
    std::int32_t width = 0, height = 0;
    int channels = 1; // 1 for grey, 3 or 4 for colour
};

// Checks image against rule: ValueError naming `name` for other
// dimensions or dtypes, an empty or oversized array; TypeError for bool
// arrays and for an object that is no array at all.
ImageArray image_array(const py::handle& image, const char* name, GreyRule rule);

// Reads a checked array of any strides into a plane, converting each value
// to float; the array itself is never copied first. ValueError for float
// values that are not finite and for integers outside the depth's range
// (naming the first of them), MemoryError when the plane does not fit.
// Releases the GIL while reading.
GreyImage read_grey(const ImageArray& image, const char* name, GreyRule rule);

// image_array and read_grey in one.
GreyImage grey_image(const py::handle& image, const char* name, GreyRule rule = GreyRule::Values);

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

// An integer argument: a Python int or a NumPy integer, never a bool
// (TypeError), from lo to hi (else ValueError: "NAME must be ALLOWED, got
// VALUE").
long long integer_argument(const py::handle& value, const char* name, long long lo, long long hi,
                           const std::string& allowed);

// A fixed order: a Python or NumPy number, never a bool (TypeError),
// finite and above 0 once narrowed to float (ValueError naming it).
float order_argument(const py::handle& value, const char* name);

// ValueError when the fixed order alpha with that many taps makes
// magnitudes that overflow single precision for values up to largest.
void check_fixed_order(float alpha, std::int32_t taps, double largest);

// threads=None or a count from 1 to 4096; TypeError or ValueError otherwise.
std::optional<int> thread_count(const py::object& threads);

// depth=8 or 16.
int depth_argument(const py::handle& depth);

// The team a call runs on: the requested one, or one thread in a process
// forked from the one whose OpenMP runtime started (fork_safety.hpp).
std::optional<int> usable_team(std::optional<int> requested);

// The team for a call of `threads`: that count, or without one (and
// without OMP_NUM_THREADS) the CPUs that other work leaves free, as the
// tool takes them; then what this process can start: the runtime ends the
// process when it cannot start a thread, so a count the process limits
// leave no room for raises RuntimeError, and the default team shrinks to
// what can start.
std::optional<int> startable_team(std::optional<int> threads);

// Runs f without the GIL on an OpenMP team of `threads` (the runtime's
// default when empty), restoring this thread's default afterwards. The
// team size is a per-thread setting, so concurrent calls from several
// Python threads each keep their own.
template <class F>
auto without_gil(std::optional<int> threads, F&& f)
{
    threads = startable_team(usable_team(threads));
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

// The repr of value, shortened in the middle when long (10**400).
std::string short_repr(const py::handle& value);

} // namespace fracenhance::python
