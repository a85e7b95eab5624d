#include "image_files.hpp"

#include "arrays.hpp"

#include "file_io/atomic_replace.hpp"
#include "file_io/image_source.hpp"
#include "file_io/png_encoder.hpp"
#include "file_io/write_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fracenhance::python {

namespace {

// A path argument (str, bytes or os.PathLike) as the bytes the system
// takes, and as text for the messages.
struct PathArgument {
    py::object original;
    std::string bytes, text;
};

PathArgument path_argument(const py::handle& path)
{
    const py::module_ os = py::module_::import("os");
    PathArgument p;
    p.original = os.attr("fspath")(path);
    p.bytes = os.attr("fsencode")(p.original).cast<std::string>();
    p.text = os.attr("fsdecode")(p.original).cast<std::string>();
    if (p.bytes.find('\0') != std::string::npos)
        value_error("path must not hold a null byte");
    return p;
}

// The OSError subclass that Python itself raises for err (FileNotFoundError
// for ENOENT and so on; OSError for 0), carrying message as its text.
[[noreturn]] void os_error(int err, const std::string& message)
{
    py::object type = py::reinterpret_borrow<py::object>(PyExc_OSError);
    if (err != 0)
        type = py::type::of(type(err, ""));
    // Only errno beside the message: with strerror or filename set,
    // OSError's text would become "[Errno N] ..." instead of the tool's.
    py::object error = type(message);
    if (err != 0)
        error.attr("errno") = err;
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// Why a file that did not load cannot even be opened as one: the errno of
// opening it, EISDIR for a directory, 0 when it opens.
int open_error(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat info {};
    const int err = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR : 0;
    ::close(fd);
    return err;
}

py::array imread(const py::handle& path_object, const py::handle& depth_object)
{
    const PathArgument path = path_argument(path_object);
    const int depth = depth_argument(depth_object);
    // A path is always a file here: "-" is the file of that name, never
    // standard input as on the tool's command line.
    const std::string name = path.bytes == "-" ? "./-" : path.bytes;
    io::GreyImage image;
    io::LoadResult result;
    {
        py::gil_scoped_release release;
        result = io::load_image(name.c_str(), depth, image);
    }
    if (!result.ok) {
        const std::string line = "Failed to load: " + path.text;
        if (result.failure == io::LoadFailure::NotEnoughMemory)
            memory_error(line + " (" + result.detail + ")");
        const int err = open_error(name);
        if (err != 0)
            os_error(err, line + " (" + std::strerror(err) + ")");
        os_error(0, line + (result.detail.empty() ? "" : " (" + result.detail + ")"));
    }
    const std::vector<py::ssize_t> shape{image.height, image.width};
    return depth == 16 ? to_array(std::move(image.words), shape) : to_array(std::move(image.bytes), shape);
}

template <class T>
bool write_png(const std::string& name, const py::array& a, int depth)
{
    const auto c = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
    const auto width = static_cast<std::int32_t>(c.shape(1)), height = static_cast<std::int32_t>(c.shape(0));
    const T* samples = c.data();
    return without_gil(std::nullopt, [&] {
        return io::replace_file(name, [&](int fd) {
            return io::stream_grey_png(samples, depth, width, height, [fd](const unsigned char* data, std::size_t size) {
                return io::write_all(fd, data, size);
            });
        });
    });
}

void imwrite(const py::handle& path_object, const py::handle& array)
{
    const PathArgument path = path_argument(path_object);
    if (array.is_none())
        throw py::type_error("array must be a NumPy array, not None");
    const py::array a = py::array::ensure(array);
    if (!a)
        throw py::type_error("array must be a NumPy array or convertible to one");
    if (a.dtype().kind() == 'b')
        throw py::type_error("array must hold numbers, not bool");
    // Either byte order: the copy made for the encoder is native.
    const bool bytes = a.dtype().kind() == 'u' && a.dtype().itemsize() == 1;
    const bool words = a.dtype().kind() == 'u' && a.dtype().itemsize() == 2;
    if (a.ndim() != 2 || (!bytes && !words))
        value_error("array must be a 2-D uint8 or uint16 array (an 8- or 16-bit grey PNG), got " +
                    std::to_string(a.ndim()) + " dimensions of " + std::string(py::str(static_cast<py::handle>(a.dtype()))));
    if (a.size() == 0)
        value_error("array must not be empty");
    if (a.size() > kMaxPixels)
        value_error("array has " + std::to_string(a.size()) + " pixels; a PNG of the tool holds at most 2147483647");
    errno = 0;
    if (!(bytes ? write_png<std::uint8_t>(path.bytes, a, 8) : write_png<std::uint16_t>(path.bytes, a, 16))) {
        const int err = errno;
        os_error(err, "Failed to write: " + path.text + (err != 0 ? std::string(" (") + std::strerror(err) + ")" : ""));
    }
}

} // namespace

void add_image_file_bindings(py::module_& m)
{
    m.def("imread", &imread, py::arg("path"), py::arg("depth") = 8,
          R"doc(Read an image file as the fracenhance tool reads it, bit for bit.

path:  a str, bytes or os.PathLike; "-" is the file of that name.
depth: 8 (a uint8 array) or 16 (uint16): the grey samples that
       `fracenhance IMAGE` or `fracenhance --depth 16 -o OUT IMAGE` enhance.

Any format the tool reads (PNG, JPEG, TIFF, BMP, GIF, PSD, TGA, HDR, PIC,
PNM), decoded in the tool's confined child process; colour reduced to grey
by its rule; a TIFF's first page. Returns a new 2-D array. Raises OSError
with the tool's line ("Failed to load: PATH (reason)"): FileNotFoundError,
PermissionError and IsADirectoryError where they apply, MemoryError when
the image does not fit in memory.)doc");
    m.def("imwrite", &imwrite, py::arg("path"), py::arg("array"),
          R"doc(Write a 2-D uint8 or uint16 array as an 8- or 16-bit grey PNG, the bytes
the fracenhance tool writes for that image.

The file is written beside its name and renamed over it once complete, so
an existing file is either kept whole or replaced whole; a symbolic link
of that name is replaced, never followed. Raises OSError with the tool's
line ("Failed to write: PATH (reason)"), ValueError or TypeError for other
arrays.)doc");
}

} // namespace fracenhance::python
