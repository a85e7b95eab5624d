#include "arrays.hpp"

#include <cmath>
#include <cstring>
#include <new>

namespace fracenhance::python {

void value_error(const std::string& message)
{
    throw py::value_error(message);
}

void memory_error(const std::string& message)
{
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

namespace {

py::array as_array(const py::handle& object, const char* name)
{
    if (object.is_none())
        throw py::type_error(std::string(name) + " must be a NumPy array, not None");
    try {
        return py::array::ensure(object);
    } catch (const py::error_already_set&) {
    }
    throw py::type_error(std::string(name) + " must be a NumPy array or convertible to one");
}

std::string shape_text(const py::array& a)
{
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        s += (d ? ", " : "") + std::to_string(a.shape(d));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

py::array checked_2d(const py::handle& object, const char* name)
{
    py::array a = as_array(object, name);
    if (a.ndim() != 2)
        value_error(std::string(name) + " must be a 2-D array, got " + std::to_string(a.ndim()) +
                    " dimensions");
    if (a.size() == 0)
        value_error(std::string(name) + " must not be empty, got shape " + shape_text(a));
    if (a.size() > kMaxPixels)
        value_error(std::string(name) + " has " + std::to_string(a.size()) +
                    " elements; a plane holds at most 2147483647");
    return a;
}

// Each element of a 2-D array, through its strides, as float.
template <class T>
void read_strided(const py::array& a, float* out)
{
    const auto* base = static_cast<const unsigned char*>(a.data());
    const py::ssize_t rows = a.shape(0), columns = a.shape(1);
    const py::ssize_t row_step = a.strides(0), column_step = a.strides(1);
    for (py::ssize_t y = 0; y < rows; ++y) {
        const unsigned char* row = base + y * row_step;
        float* o = out + y * columns;
        if (column_step == static_cast<py::ssize_t>(sizeof(T)) && sizeof(T) == sizeof(float)) {
            std::memcpy(o, row, static_cast<std::size_t>(columns) * sizeof(float));
            continue;
        }
        for (py::ssize_t x = 0; x < columns; ++x) {
            T v;
            std::memcpy(&v, row + x * column_step, sizeof v);
            o[x] = static_cast<float>(v);
        }
    }
}

} // namespace

GreyImage grey_image(const py::handle& image, const char* name)
{
    const py::array a = checked_2d(image, name);
    const py::dtype dtype = a.dtype();
    const bool u8 = py::isinstance<py::array_t<std::uint8_t>>(a);
    const bool u16 = py::isinstance<py::array_t<std::uint16_t>>(a);
    const bool f32 = py::isinstance<py::array_t<float>>(a);
    if (!u8 && !u16 && !f32)
        value_error(std::string(name) + " must hold uint8, uint16 or float32 grey values, got " +
                    std::string(py::str(static_cast<py::handle>(dtype))));
    GreyImage g;
    g.height = static_cast<std::int32_t>(a.shape(0));
    g.width = static_cast<std::int32_t>(a.shape(1));
    bool allocated = true, finite = true;
    {
        py::gil_scoped_release release;
        try {
            g.plane.resize(static_cast<std::size_t>(a.size()));
        } catch (const std::bad_alloc&) {
            allocated = false;
        }
        if (allocated && u8)
            read_strided<std::uint8_t>(a, g.plane.data());
        else if (allocated && u16)
            read_strided<std::uint16_t>(a, g.plane.data());
        else if (allocated) {
            read_strided<float>(a, g.plane.data());
            for (const float v : g.plane)
                finite = finite && std::isfinite(v);
        }
    }
    if (!allocated)
        memory_error(std::string("the planes of ") + name + " " + shape_text(a) + " do not fit in memory");
    if (!finite)
        value_error(std::string(name) + " holds values that are not finite");
    return g;
}

namespace {

template <class T, class Container>
Container flat_values(const py::handle& values, const char* name, std::vector<py::ssize_t>& shape,
                      const char* dtype_name)
{
    py::array a = as_array(values, name);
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
    const auto c = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
    Container out(static_cast<std::size_t>(c.size()));
    std::memcpy(out.data(), c.data(), out.size() * sizeof(T));
    return out;
}

template <class Container>
py::array owning_array(Container&& plane, const std::vector<py::ssize_t>& shape)
{
    using T = typename std::decay_t<Container>::value_type;
    auto* owned = new std::decay_t<Container>(std::move(plane));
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

std::optional<int> thread_count(const py::object& threads)
{
    if (threads.is_none())
        return std::nullopt;
    if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads))
        throw py::type_error("threads must be None or an integer");
    const long long n = threads.cast<long long>();
    if (n < 1 || n > 4096)
        value_error("threads must be at least 1 (and at most 4096), got " + std::to_string(n));
    return static_cast<int>(n);
}

} // namespace fracenhance::python
