/*
 * Turns Python arguments into checked C++ values and planes, and hands finished planes back to
 * NumPy. An image passes through two stages: image_array settles shape, element type and byte
 * order and fills an ImageArray, then read_grey walks it by its strides into a float plane with
 * the GIL released. What goes wrong in that walk is noted in a Reading and raised once the GIL is
 * held again. Intermediate planes instead come in as copies with their shape and leave as arrays
 * that own the plane. The remaining functions check scalar arguments and settle how many threads a
 * call may use.
 */
#include "arrays.hpp"

#include "fork_safety.hpp"
#include "resource_limits/resource_limits.hpp"
#include "run_pipeline/thread_team.hpp"

#include <fracenhance/fractional_filter.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace fracenhance::python {

void value_error(const std::string& message)
{
    throw py::value_error(message);
}

// Sets Python's error indicator itself and then throws the exception that carries it, so the
// caller must hold the GIL.
void memory_error(const std::string& message)
{
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

namespace {

py::array as_array(const py::handle& object, const char* name)
{
    // NumPy would wrap None as a zero-dimensional object array, and the caller would get a
    // puzzling complaint about dimensions instead of this one.
    if (object.is_none())
        throw py::type_error(std::string(name) + " must be a NumPy array, not None");
    try {
        return py::array::ensure(object);
    } catch (const py::error_already_set&) {
    }
    throw py::type_error(std::string(name) + " must be a NumPy array or convertible to one");
}

// Written as Python prints a tuple: one dimension gives "(5,)", two give "(4, 5)".
std::string shape_text(const py::array& a)
{
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        s += (d ? ", " : "") + std::to_string(a.shape(d));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtype_text(const py::array& a)
{
    return std::string(py::str(static_cast<py::handle>(a.dtype())));
}

// The element types an image may hold.
enum class Element { UInt8, UInt16, Float32, Int8, Int16, Int32, Int64, UInt32, UInt64, Other };

// Goes by kind and item size, so C types of the same width count as one element type. Half and
// double precision floats fall under Other.
Element element_of(const py::array& a)
{
    const py::dtype dtype = a.dtype();
    const char kind = dtype.kind();
    const py::ssize_t size = dtype.itemsize();
    if (kind == 'f')
        return size == 4 ? Element::Float32 : Element::Other;
    if (kind == 'u')
        return size == 1 ? Element::UInt8 : size == 2 ? Element::UInt16 : size == 4 ? Element::UInt32
                                                        : size == 8 ? Element::UInt64 : Element::Other;
    if (kind == 'i')
        return size == 1 ? Element::Int8 : size == 2 ? Element::Int16 : size == 4 ? Element::Int32
                                                       : size == 8 ? Element::Int64 : Element::Other;
    return Element::Other;
}

// Arrays in the other byte order read as a native copy.
py::array native(py::array a)
{
    // Swapping happens before any sample is read because element_at takes the bytes in the
    // machine's own order.
    if (a.dtype().attr("isnative").cast<bool>())
        return a;
    return a.attr("astype")(a.dtype().attr("newbyteorder")("="));
}

// The first integer met outside the depth's range, in the array's order.
struct Outside {
    bool found = false;
    std::string value;
    py::ssize_t y = 0, x = 0, c = 0;
};

// The grey value of every pixel, from the samples of one element type.
struct Reading {
    const ImageArray& image;
    // Row by row without gaps, width * height floats; null until read_grey has allocated the
    // plane.
    float* out;
    bool check_range; // integers other than uint8 and uint16
    std::uint32_t top; // the depth's largest value
    int shift;          // 8: a 16-bit file at depth 8 keeps the high byte
    float largest = 0.0f;
    Outside outside;
};

// Copies the bytes rather than dereferencing a cast pointer, because a NumPy view may place its
// elements at unaligned addresses.
template <class T>
T element_at(const unsigned char* at)
{
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

template <class T>
bool in_range(T v, std::uint32_t top)
{
    // The sign is tested first, so the cast to unsigned cannot turn -1 into a large value. The
    // comparison keeps the full width of T: the int64 4294967301 is refused, though its low 32
    // bits would read as 5.
    if constexpr (std::is_signed_v<T>)
        return v >= 0 && static_cast<std::make_unsigned_t<T>>(v) <= top;
    else
        return v <= top;
}

// Integer samples: grey as they are, colour by stb_image's rule (which
// the tool applies to colour files of every depth), then the shift.
template <class T>
void read_integers(Reading& r)
{
    const py::array& a = r.image.array;
    const auto* base = static_cast<const unsigned char*>(a.data());
    const py::ssize_t row_step = a.strides(0), column_step = a.strides(1);
    const py::ssize_t channel_step = a.ndim() == 3 ? a.strides(2) : 0;
    const int channels = r.image.channels;
    std::uint32_t largest = 0;
    for (py::ssize_t y = 0; y < r.image.height; ++y) {
        float* o = r.out + y * r.image.width;
        for (py::ssize_t x = 0; x < r.image.width; ++x) {
            // Strides are in bytes and may be negative or zero, as in reversed or broadcast views,
            // so each address is computed from the first element and not by stepping a pointer.
            const unsigned char* pixel = base + y * row_step + x * column_step;
            std::uint32_t s[4] = {};
            for (int c = 0; c < channels; ++c) {
                const T v = element_at<T>(pixel + c * channel_step);
                // Alpha is checked like the other channels, although the grey value leaves it out.
                // The first bad sample ends the walk with the plane half filled, which is harmless
                // because read_grey raises before returning it.
                if (r.check_range && !in_range(v, r.top)) {
                    r.outside = Outside{true, std::to_string(v), y, x, c};
                    return;
                }
                // Loses nothing: uint8 and uint16 fit, and every other type has just been held to
                // the range 0..top.
                s[c] = static_cast<std::uint32_t>(v);
            }
            // The weights add up to 256, so white stays white: 255 * 256 >> 8 = 255. With 16-bit
            // samples the sum is at most 65535 * 256, which fits 32 bits. A uint16 pixel (65535,
            // 0, 0) gives 5046195 >> 8 = 19711, and at depth 8 the next shift makes it 76.
            std::uint32_t grey = channels == 1 ? s[0] : (s[0] * 77 + s[1] * 150 + s[2] * 29) >> 8;
            grey >>= r.shift;
            largest = std::max(largest, grey);
            o[x] = static_cast<float>(grey);
        }
    }
    r.largest = static_cast<float>(largest);
}

// Float grey values as they are; largest is NaN when one is not finite.
void read_floats(Reading& r)
{
    const py::array& a = r.image.array;
    const auto* base = static_cast<const unsigned char*>(a.data());
    const py::ssize_t row_step = a.strides(0), column_step = a.strides(1);
    float largest = 0.0f;
    bool finite = true;
    for (py::ssize_t y = 0; y < r.image.height; ++y) {
        const unsigned char* row = base + y * row_step;
        float* o = r.out + y * r.image.width;
        // Only the columns need to be adjacent for a whole row to be copied at once; the rows
        // themselves may lie at any stride.
        if (column_step == static_cast<py::ssize_t>(sizeof(float)))
            std::memcpy(o, row, static_cast<std::size_t>(r.image.width) * sizeof(float));
        else
            for (py::ssize_t x = 0; x < r.image.width; ++x)
                o[x] = element_at<float>(row + x * column_step);
        for (py::ssize_t x = 0; x < r.image.width; ++x) {
            // A separate flag is needed because std::max(largest, NaN) compares false and keeps
            // largest, so a NaN would pass unnoticed.
            finite = finite && std::isfinite(o[x]);
            largest = std::max(largest, std::fabs(o[x]));
        }
    }
    r.largest = finite ? largest : std::numeric_limits<float>::quiet_NaN();
}

// The type is chosen once per image, which leaves the pixel loops free of any test on it. Other
// has nothing to read, and image_array refuses it beforehand.
void read_element(Element element, Reading& r)
{
    switch (element) {
    case Element::UInt8: return read_integers<std::uint8_t>(r);
    case Element::UInt16: return read_integers<std::uint16_t>(r);
    case Element::Int8: return read_integers<std::int8_t>(r);
    case Element::Int16: return read_integers<std::int16_t>(r);
    case Element::Int32: return read_integers<std::int32_t>(r);
    case Element::Int64: return read_integers<std::int64_t>(r);
    case Element::UInt32: return read_integers<std::uint32_t>(r);
    case Element::UInt64: return read_integers<std::uint64_t>(r);
    case Element::Float32: return read_floats(r);
    case Element::Other: return;
    }
}

} // namespace

// Runs from the cheap checks to the costly step, and each later check leans on the earlier ones:
// the shape is known to be two- or three-dimensional before its sides are multiplied.
ImageArray image_array(const py::handle& image, const char* name, GreyRule rule)
{
    py::array a = as_array(image, name);
    const std::string n = name;
    if (a.dtype().kind() == 'b')
        throw py::type_error(n + " must hold numbers, not bool");
    const bool tool = rule != GreyRule::Values;
    // A third dimension is accepted only under the two depth rules and only with 3 or 4 channels;
    // an H x W x 1 array is refused.
    const bool colour = tool && a.ndim() == 3 && (a.shape(2) == 3 || a.shape(2) == 4);
    if (a.ndim() != 2 && !colour)
        value_error(tool ? n + " must be a 2-D grey array or an H x W x 3 or H x W x 4 colour array, got shape " +
                               shape_text(a)
                         : n + " must be a 2-D array, got " + std::to_string(a.ndim()) + " dimensions");
    if (a.size() == 0)
        value_error(n + " must not be empty, got shape " + shape_text(a));
    // The array is not empty at this point, so both sides are at least 1 and a bound on their
    // product bounds each of them too. The casts to int32 below rely on that.
    if (a.shape(0) * a.shape(1) > kMaxPixels)
        value_error(n + " has " + std::to_string(a.shape(0) * a.shape(1)) +
                    " pixels; a plane holds at most 2147483647");
    const Element element = element_of(a);
    const bool tool_element = element != Element::Other;
    const bool plane_element = element == Element::UInt8 || element == Element::UInt16 || element == Element::Float32;
    if (tool ? !tool_element : !plane_element)
        value_error(n + (tool ? " must hold integer or float32 values, got " : " must hold uint8, uint16 or float32 grey values, got ") +
                    dtype_text(a));
    if (colour && element == Element::Float32)
        value_error(n + " in colour must hold integer samples, got float32");
    ImageArray checked;
    // Left until the checks are done, so a refused array is not copied for its byte order. The
    // ImageArray holds its own reference, which keeps the samples alive for read_grey.
    checked.array = native(std::move(a));
    checked.height = static_cast<std::int32_t>(checked.array.shape(0));
    checked.width = static_cast<std::int32_t>(checked.array.shape(1));
    checked.channels = colour ? static_cast<int>(checked.array.shape(2)) : 1;
    return checked;
}

GreyImage read_grey(const ImageArray& image, const char* name, GreyRule rule)
{
    const Element element = element_of(image.array);
    // These types carry their own range and skip the range check. An int32 array does not say
    // which depth it was meant for, so its values are held to 0..top.
    const bool own_depth = element == Element::UInt8 || element == Element::UInt16 || element == Element::Float32;
    const std::uint32_t top = rule == GreyRule::Depth16 ? 65535 : 255;
    GreyImage g;
    g.height = image.height;
    g.width = image.width;
    bool allocated = true;
    // Only uint16 at depth 8 is shifted: 65535 becomes 255 and 256 becomes 1. Uint8 samples at
    // depth 16 are not scaled up.
    Reading r{image, nullptr, rule != GreyRule::Values && !own_depth, top,
              rule == GreyRule::Depth8 && element == Element::UInt16 ? 8 : 0, 0.0f, Outside{}};
    {
        // No Python object may be created and no Python error raised inside this block, so a
        // failed allocation and a bad sample are only recorded here and reported after it.
        py::gil_scoped_release release;
        try {
            g.plane.resize(plane_size(g.width, g.height));
        } catch (const std::bad_alloc&) {
            allocated = false;
        }
        if (allocated) {
            r.out = g.plane.data();
            read_element(element, r);
        }
    }
    const std::string n = name;
    if (!allocated)
        memory_error("the planes of " + n + " " + shape_text(image.array) + " do not fit in memory");
    if (r.outside.found) {
        std::string where = "[" + std::to_string(r.outside.y) + ", " + std::to_string(r.outside.x);
        where += image.channels > 1 ? ", " + std::to_string(r.outside.c) + "]" : "]";
        value_error(n + " values must lie in 0.." + std::to_string(top) + " at depth " +
                    (top == 255 ? "8" : "16") + ", got " + r.outside.value + " at " + where);
    }
    // NaN is the mark read_floats leaves for any value that is not finite, infinities included.
    if (std::isnan(r.largest))
        value_error(n + " holds values that are not finite");
    g.largest = r.largest;
    return g;
}

GreyImage grey_image(const py::handle& image, const char* name, GreyRule rule)
{
    return read_grey(image_array(image, name, rule), name, rule);
}

std::string short_repr(const py::handle& value)
{
    // A text over 40 characters becomes 18 + 3 + 18 = 39: 10**400 shows its first and last 18
    // digits around the dots.
    const std::string text = py::repr(value);
    return text.size() <= 40 ? text : text.substr(0, 18) + "..." + text.substr(text.size() - 18);
}

namespace {

template <class T, class Container>
Container flat_values(const py::handle& values, const char* name, std::vector<py::ssize_t>& shape,
                      const char* dtype_name)
{
    py::array a = as_array(values, name);
    // The element type must match exactly. Converting float64 silently would hide a loss of
    // precision, so it is refused by name.
    if (!py::isinstance<py::array_t<T>>(a))
        value_error(std::string(name) + " must be a " + dtype_name + " array, got " + std::string(py::str(static_cast<py::handle>(a.dtype()))));
    if (a.ndim() < 1 || a.ndim() > 2)
        value_error(std::string(name) + " must be a 1-D or 2-D array, got " + std::to_string(a.ndim()) +
                    " dimensions");
    if (a.size() == 0)
        value_error(std::string(name) + " must not be empty");
    if (a.size() > kMaxPixels)
        value_error(std::string(name) + " has more than 2147483647 elements");
    shape.assign(a.shape(), a.shape() + a.ndim());
    // Brings transposed or strided input into contiguous row order, which lets one memcpy fill the
    // container; an array already laid out so needs no conversion.
    const auto c = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
    Container out(static_cast<std::size_t>(c.size()));
    std::memcpy(out.data(), c.data(), out.size() * sizeof(T));
    return out;
}

// Moves the container to the heap and ties its life to the array, so the caller's plane is left
// moved from.
template <class Container>
py::array owning_array(Container&& plane, const std::vector<py::ssize_t>& shape)
{
    using T = typename std::decay_t<Container>::value_type;
    auto* owned = new std::decay_t<Container>(std::move(plane));
    // The capsule becomes the array's base object: NumPy holds it as long as the array or a view
    // of it lives, and its destructor then deletes the container. Without a base, pybind11 would
    // copy the data.
    py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::decay_t<Container>*>(p); });
    return py::array_t<T>(shape, owned->data(), free_when_done);
}

} // namespace

Plane float_plane(const py::handle& values, const char* name, std::vector<py::ssize_t>& shape)
{
    return flat_values<float, Plane>(values, name, shape, "float32");
}

BytePlane byte_plane(const py::handle& values, const char* name, std::vector<py::ssize_t>& shape)
{
    return flat_values<std::uint8_t, BytePlane>(values, name, shape, "uint8");
}

WordPlane word_plane(const py::handle& values, const char* name, std::vector<py::ssize_t>& shape)
{
    return flat_values<std::uint16_t, WordPlane>(values, name, shape, "uint16");
}

py::array to_array(Plane&& plane, const std::vector<py::ssize_t>& shape)
{
    return owning_array(std::move(plane), shape);
}

py::array to_array(BytePlane&& plane, const std::vector<py::ssize_t>& shape)
{
    return owning_array(std::move(plane), shape);
}

py::array to_array(WordPlane&& plane, const std::vector<py::ssize_t>& shape)
{
    return owning_array(std::move(plane), shape);
}

// An empty result leaves the OpenMP default in force. A requested count is either returned
// unchanged or refused, while a default may be lowered.
std::optional<int> startable_team(std::optional<int> threads)
{
    const bool requested = threads.has_value();
    if (!requested && !cli::team_requested())
        threads = cli::machine_team(omp_get_max_threads(), false).threads;
    if (!limits::task_count_limited())
        return threads;
    // Still empty here when the team was set by the environment, so the runtime's own default is
    // the count to test.
    const int wanted = threads.value_or(omp_get_max_threads());
    // The runtime keeps the threads of earlier calls: only those beyond
    // the ones this process has need to start.
    const int existing = limits::process_thread_count();
    const int needed = wanted - existing;
    if (needed <= 0)
        return threads;
    const int startable = limits::startable_tasks(needed);
    if (startable >= needed)
        return threads;
    // With 8 wanted, 3 existing and room for 2 of the 5 needed, the team is 5: a default call runs
    // on 5 threads, and threads=8 raises.
    const int team = existing + startable;
    if (requested)
        throw std::runtime_error("threads=" + std::to_string(*threads) + ": only " + std::to_string(team) +
                                 " threads can start under this process's limits");
    return team;
}

long long integer_argument(const py::handle& value, const char* name, long long lo, long long hi,
                           const std::string& allowed)
{
    const std::string n = name;
    // Python's bool is a subclass of int and would pass the index test, so True has to be turned
    // away before it counts as 1.
    if (PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_")) ||
        !PyIndex_Check(value.ptr()))
        throw py::type_error(n + " must be an integer, got " + short_repr(value));
    const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    // An integer beyond long long, such as 2**64, sets overflow without raising, and so gets the
    // same range message as any other value outside lo..hi.
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || v < lo || v > hi)
        value_error(n + " must be " + allowed + ", got " + short_repr(index));
    return v;
}

std::optional<int> thread_count(const py::object& threads)
{
    if (threads.is_none())
        return std::nullopt;
    return static_cast<int>(integer_argument(threads, "threads", 1, 4096, "None or a count from 1 to 4096"));
}

float order_argument(const py::handle& value, const char* name)
{
    const std::string n = name;
    const py::module_ numpy = py::module_::import("numpy");
    if (PyBool_Check(value.ptr()) || py::isinstance(value, numpy.attr("bool_")))
        throw py::type_error(n + " must be a number, not bool");
    // A NumPy float64 is a Python float, but a float32 scalar is not, hence the separate test for
    // numpy.floating.
    const bool real = PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                      py::isinstance(value, numpy.attr("floating"));
    if (!real)
        throw py::type_error(n + " must be a number, got " + short_repr(value));
    // Integers too large for a double (10**400) are as infinite as 1e400.
    double a = std::numeric_limits<double>::infinity();
    if (PyIndex_Check(value.ptr())) {
        const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
        if (!index)
            throw py::error_already_set();
        a = PyLong_AsDouble(index.ptr());
        // -1.0 is also a valid result, so only the error indicator tells a failure apart. It must
        // be cleared before going on, or the error would surface in a later Python call.
        if (a == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            a = std::numeric_limits<double>::infinity();
        }
    } else {
        a = PyFloat_AsDouble(value.ptr());
        if (a == -1.0 && PyErr_Occurred())
            throw py::error_already_set();
    }
    // Checked after narrowing because a valid double may not survive it: 1e39 becomes infinite and
    // 1e-50 becomes 0, and both are refused. NaN fails the finite test.
    const float narrowed = static_cast<float>(a);
    if (!std::isfinite(narrowed) || !(narrowed > 0.0f))
        value_error(n + " must be a finite number above 0, got " + short_repr(value));
    return narrowed;
}

// Tests the weights this order and tap count really produce against the largest input value, so
// the same alpha may pass for 8-bit data and fail for 16-bit data.
void check_fixed_order(float alpha, std::int32_t taps, double largest)
{
    if (magnitudes_stay_finite(gl_weights(alpha, taps), largest))
        return;
    char text[200];
    std::snprintf(text, sizeof text,
                  "alpha %g is too large: its magnitudes overflow single precision for values up to %g "
                  "(the largest orders are about 444 at depth 8, 223 at depth 16)",
                  static_cast<double>(alpha), largest);
    value_error(text);
}

// Overrides even an explicit request: where the runtime's teams cannot be used, threads=8 quietly
// runs on one thread.
std::optional<int> usable_team(std::optional<int> requested)
{
    return runtime_teams_usable() ? requested : std::optional<int>(1);
}

int depth_argument(const py::handle& depth)
{
    const long long d = integer_argument(depth, "depth", 8, 16, "8 or 16");
    // The range check above lets 9 to 15 through; this one refuses them in the same words, so 12
    // and 20 read alike to the caller.
    if (d != 8 && d != 16)
        value_error("depth must be 8 or 16, got " + std::to_string(d));
    return static_cast<int>(d);
}

} // namespace fracenhance::python
