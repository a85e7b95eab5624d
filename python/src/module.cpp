// The fracenhance extension module: the enhancement and every operation of
// the library over NumPy arrays, and the tiled core for engines such as
// Dask. The work runs without the GIL on the OpenMP team of each call.
#include "arrays.hpp"
#include "fork_safety.hpp"
#include "image_files.hpp"
#include "memory_check.hpp"
#include "tiled_bindings.hpp"

#include "run_pipeline/tool_settings.hpp"

#include <fracenhance/adaptive_order.hpp>
#include <fracenhance/quality_measures.hpp>

#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

namespace py = pybind11;
using namespace fracenhance;
using namespace fracenhance::python;

namespace {

using cli::kAlphaMax;
using cli::kAlphaMin;
using cli::kWindow;
// The count that tile_magnitudes_fixed also hands to check_fixed_order, so whole images and tiles
// have their alpha checked for the same number of weights.
constexpr std::int32_t kWeights = cli::kTaps;

// Rows first, as NumPy orders a shape; the library's calls take width before height.
std::vector<py::ssize_t> shape_of(const GreyImage& g)
{
    return {g.height, g.width};
}

std::int32_t count_argument(std::int64_t count)
{
    // Tested while still 64-bit, so a count of 4294967297 is refused instead of being narrowed to
    // 1.
    if (count < 1 || count > 4096)
        value_error("count must be from 1 to 4096, got " + std::to_string(count));
    return static_cast<std::int32_t>(count);
}

std::int32_t window_argument(std::int64_t window)
{
    // Tested before narrowing, as in count_argument.
    if (window < 1 || window > 1023)
        value_error("window must be from 1 to 1023, got " + std::to_string(window));
    return static_cast<std::int32_t>(window);
}

// The work of one call, with std::bad_alloc turned into a MemoryError that
// names the image.
template <class F>
auto run(std::optional<int> team, const GreyImage& g, F&& f)
{
    try {
        // f runs without the GIL, so it must touch only C++ values: callers read their Python
        // arguments before this and build the NumPy array from the returned result after it.
        return without_gil(team, std::forward<F>(f));
    } catch (const std::bad_alloc&) {
        memory_error("the planes of a " + std::to_string(g.height) + " x " + std::to_string(g.width) +
                     " image do not fit in memory");
    }
}

// The library's enhancements at each depth, bytes or 16-bit words.
template <class Result>
using FixedEnhancement = Result (*)(const Plane&, std::int32_t, std::int32_t, float, std::int32_t);
// Neighbouring parameters share a type, so a swap would compile unnoticed: after the plane come
// width, height and window, then the lower and the upper order, then the count of weights.
template <class Result>
using AdaptiveEnhancement = Result (*)(const Plane&, std::int32_t, std::int32_t, std::int32_t, float, float,
                                       std::int32_t);

// The adaptive order's window sums of squares stay finite: window^2
// squares of values up to largest, with room for the rounding of each
// step. Only float images come near (whole values of 16 bits stay far
// below): values above about 2.6e18 overflow a 7 x 7 window's sums.
void check_variance_range(std::int32_t window, float largest)
{
    // Computed in double so that the test itself cannot overflow: even 1023 times the largest
    // float, squared, is only near 1e83. With a 7 x 7 window and values up to 2e18 the product is
    // 1.96e38, under the float limit of about 3.4e38; at 3e18 it is 4.41e38 and the image is
    // refused.
    const double side = static_cast<double>(window) * largest;
    if (side * side * (1.0 + 1.0 / 65536.0) <= static_cast<double>(std::numeric_limits<float>::max()))
        return;
    // Formatted with %g because std::to_string would write a value such as 3e18 out in full
    // digits.
    char text[200];
    std::snprintf(text, sizeof text,
                  "image values up to %g overflow single precision in the variances of the adaptive order's "
                  "%d x %d windows",
                  static_cast<double>(largest), window, window);
    value_error(text);
}

// The image of an enhancement, read once its peak is known to fit. Under
// the tool's rules every order is bounded by the depth's largest sample
// (and a float image's own largest value), as the tool bounds it; the
// library's operations on planes by the values themselves. An adaptive
// enhancement's variances (window above 0) are bounded by the values too.
GreyImage enhancement_image(const py::object& image, GreyRule rule, bool adaptive, int depth,
                            std::optional<int> team, const float* alpha, std::int32_t taps, std::int32_t window)
{
    // The shape and type are settled first, since the estimate on the next line needs the width
    // and height.
    const ImageArray checked = image_array(image, "image", rule);
    // The estimate counts the team that usable_team answers with, not the raw request, because
    // part of the need is counted per thread.
    check_memory(enhancement_need(checked.width, checked.height, adaptive, depth, usable_team(team)));
    // Under Values the bound starts at 0, so the check before reading leaves the samples out and
    // the one after it runs as soon as the largest value is above 0. Under Depth8 it starts at
    // 255: a float image reaching 300 is checked again with 300, while one that stays at or below
    // 255 is not.
    const double top = rule == GreyRule::Values ? 0.0 : depth == 16 ? 65535.0 : 255.0;
    // Done before the samples are read, so an order too high for the depth fails without that
    // work. alpha is null for an adaptive enhancement, and taps then goes unused here.
    if (alpha)
        check_fixed_order(*alpha, taps, top);
    GreyImage g = read_grey(checked, "image", rule);
    if (alpha && g.largest > top)
        check_fixed_order(*alpha, taps, g.largest);
    // fixed passes 0 and skips this; adaptive passes a window that window_argument has kept at 1
    // or more.
    if (window > 0)
        check_variance_range(window, g.largest);
    return g;
}

// The one path for fixed orders, shared by enhance and the bindings of def_fixed. The scalar
// arguments are checked before the image is touched, so a bad count or thread number costs no
// read. The same team then goes to the memory estimate and to the run. Result follows from the
// function pointer, and with it whether bytes or words are returned.
template <class Result>
py::array fixed(FixedEnhancement<Result> enhancement, GreyRule rule, int depth, const py::object& image,
                const py::object& alpha, std::int64_t count, const py::object& threads)
{
    const float a = order_argument(alpha, "alpha");
    const std::int32_t taps = count_argument(count);
    const std::optional<int> team = thread_count(threads);
    const GreyImage g = enhancement_image(image, rule, false, depth, team, &a, taps, 0);
    // The library reads g's plane by reference, so g has to stay alive until this returns.
    Result r = run(team, g, [&] { return enhancement(g.plane, g.width, g.height, a, taps); });
    return to_array(std::move(r), shape_of(g));
}

// Counterpart of fixed for orders that follow the local variance. The null alpha skips the
// fixed-order bound, and passing w switches on the variance bound in its place.
template <class Result>
py::array adaptive(AdaptiveEnhancement<Result> enhancement, GreyRule rule, int depth, const py::object& image,
                   std::int64_t window, float alpha_min, float alpha_max, std::int64_t count,
                   const py::object& threads)
{
    const std::int32_t w = window_argument(window);
    const std::int32_t taps = count_argument(count);
    const std::optional<int> team = thread_count(threads);
    const GreyImage g = enhancement_image(image, rule, true, depth, team, nullptr, taps, w);
    Result r = run(team, g, [&] { return enhancement(g.plane, g.width, g.height, w, alpha_min, alpha_max, taps); });
    return to_array(std::move(r), shape_of(g));
}

// The tool's enhancement: adaptive without alpha, else fixed; bytes at
// depth 8, words at depth 16 as --depth 16 gives them.
py::array enhance(const py::object& image, const py::object& alpha, const py::object& depth_object,
                  const py::object& threads)
{
    // The depth acts twice: it sets the rule by which the samples are read, and it selects the
    // function whose results have that many bits. Both choices must change together.
    const int depth = depth_argument(depth_object);
    const GreyRule rule = depth == 16 ? GreyRule::Depth16 : GreyRule::Depth8;
    // The two branches instantiate different templates, but each returns a py::array, so one
    // expression can serve both result types.
    if (alpha.is_none())
        return depth == 16
                   ? adaptive(&enhance_adaptive_words, rule, depth, image, kWindow, kAlphaMin, kAlphaMax, kWeights, threads)
                   : adaptive(&enhance_adaptive, rule, depth, image, kWindow, kAlphaMin, kAlphaMax, kWeights, threads);
    return depth == 16 ? fixed(&enhance_fixed_words, rule, depth, image, alpha, kWeights, threads)
                       : fixed(&enhance_fixed, rule, depth, image, alpha, kWeights, threads);
}

// The checks of enhance's alpha at a depth, for the layers that enhance
// later (fracenhance.dask): the order as a float, None for adaptive.
py::object check_alpha(const py::object& alpha, const py::object& depth_object)
{
    // Checked before the None test, so that a bad depth is reported for the adaptive order too.
    const int depth = depth_argument(depth_object);
    if (alpha.is_none())
        return py::none();
    const float a = order_argument(alpha, "alpha");
    // Only the depth's largest sample is known here. A float image with larger values is checked
    // again in enhancement_image once it has been read, and can still be refused there.
    check_fixed_order(a, kWeights, depth == 16 ? 65535.0 : 255.0);
    return py::float_(a);
}

py::array weights_of(float alpha, std::int64_t count)
{
    Weights w = gl_weights(alpha, count_argument(count));
    // Copied element by element into a Plane, the form that the other float32 results also have
    // when they reach to_array.
    Plane p(w.begin(), w.end());
    return to_array(std::move(p), {static_cast<py::ssize_t>(p.size())});
}

py::array difference(const py::object& image, const py::object& weights, Direction direction,
                     const py::object& threads)
{
    const GreyImage g = grey_image(image, "image");
    std::vector<py::ssize_t> weight_shape;
    // The values lie flat in a Plane, so weight_shape is what still tells a 1-D array from a 2-D
    // one.
    const Plane w = float_plane(weights, "weights", weight_shape);
    if (weight_shape.size() != 1)
        value_error("weights must be a 1-D array");
    const Weights taps(w.begin(), w.end());
    Plane out = run(thread_count(threads), g, [&] {
        // The library writes into a plane passed by reference; returning a local one from the
        // lambda gives run a value to hand back.
        Plane o;
        directional_difference(g.plane, o, g.width, g.height, taps, direction);
        return o;
    });
    return to_array(std::move(out), shape_of(g));
}

py::array magnitude(const py::object& d0, const py::object& d1, const py::object& d2, const py::object& d3,
                    const py::object& threads)
{
    std::vector<py::ssize_t> s0, s1, s2, s3;
    const Plane p0 = float_plane(d0, "d0", s0), p1 = float_plane(d1, "d1", s1);
    const Plane p2 = float_plane(d2, "d2", s2), p3 = float_plane(d3, "d3", s3);
    // Shapes are compared, not sizes: a 2 x 6 and a 3 x 4 array both hold 12 values and would
    // otherwise be combined with their pixels mismatched.
    if (s1 != s0 || s2 != s0 || s3 != s0)
        value_error("d0, d1, d2 and d3 must have one shape");
    const std::optional<int> team = thread_count(threads);
    // There is no GreyImage here for an error to name, so this calls without_gil directly instead
    // of run; pybind11 itself turns a std::bad_alloc into MemoryError.
    Plane m = without_gil(team, [&] { return directional_magnitude(p0, p1, p2, p3); });
    return to_array(std::move(m), s0);
}

// The stretch sees only a flat plane; the shape that float_plane recorded is put back on the
// result. The pointer passed as stretch fixes Result, and so whether bytes or words come back.
template <class Result>
py::array normalize(Result (*stretch)(const Plane&), const py::object& values, const py::object& threads)
{
    std::vector<py::ssize_t> shape;
    const Plane v = float_plane(values, "values", shape);
    const std::optional<int> team = thread_count(threads);
    Result r = without_gil(team, [&] { return stretch(v); });
    return to_array(std::move(r), shape);
}

py::array variance(const py::object& image, std::int64_t window, const py::object& threads)
{
    // The window is checked before the image is read, so a bad one costs no conversion.
    const std::int32_t w = window_argument(window);
    const GreyImage g = grey_image(image, "image");
    Plane v = run(thread_count(threads), g, [&] { return local_variance(g.plane, g.width, g.height, w); });
    return to_array(std::move(v), shape_of(g));
}

float median(const py::object& variance_values)
{
    std::vector<py::ssize_t> shape;
    const Plane v = float_plane(variance_values, "variance", shape);
    // Released only once float_plane is done with the Python object; v is C++ data. The guard
    // takes the GIL back on return, before pybind11 turns the float into a Python one.
    py::gil_scoped_release release;
    return positive_median(v);
}

py::array orders(const py::object& image, std::int64_t window, float alpha_min, float alpha_max,
                 const py::object& threads)
{
    // Same order of checks as in variance: the window first, then the conversion of the image.
    const std::int32_t w = window_argument(window);
    const GreyImage g = grey_image(image, "image");
    Plane o = run(thread_count(threads), g, [&] { return order_map(g.plane, g.width, g.height, w, alpha_min, alpha_max); });
    return to_array(std::move(o), shape_of(g));
}

// Used to choose a reader, so a value that cannot become an array gives false instead of an error:
// ensure clears the error and returns null. A list of whole numbers becomes a signed integer
// array, which does not count as words either.
bool holds_words(const py::object& values)
{
    const py::array a = py::array::ensure(values);
    return a && py::isinstance<py::array_t<std::uint16_t>>(a);
}

// read fixes Result, so both arrays pass through one reader and psnr gets two planes with the same
// element type.
template <class Result>
double psnr_as(Result (*read)(const py::handle&, const char*, std::vector<py::ssize_t>&), const py::object& reference,
               const py::object& test)
{
    std::vector<py::ssize_t> rs, ts;
    const Result r = read(reference, "reference", rs);
    const Result t = read(test, "test", ts);
    // The planes no longer carry dimensions, so without this a 2 x 6 test could be scored against
    // a 3 x 4 reference.
    if (rs != ts)
        value_error("reference and test must have one shape");
    return psnr(r, t);
}

// 8-bit results against a peak of 255, 16-bit ones (a uint16 reference)
// against 65535.
double psnr_of(const py::object& reference, const py::object& test)
{
    // The reference alone decides; a test array of the other depth still goes to the reference's
    // reader.
    return holds_words(reference) ? psnr_as(&word_plane, reference, test) : psnr_as(&byte_plane, reference, test);
}

double contrast_of(const py::object& values)
{
    py::array a = py::array::ensure(values);
    std::vector<py::ssize_t> shape;
    // The exact integer types are tried before the float reader, so such samples reach contrast as
    // integers. Both integer branches reuse the array made above, while the float path receives
    // the original object, also when a is null.
    if (a && py::isinstance<py::array_t<std::uint8_t>>(a))
        return contrast(byte_plane(a, "values", shape));
    if (holds_words(values))
        return contrast(word_plane(a, "values", shape));
    return contrast(float_plane(values, "values", shape));
}

// Each enhancement and stretch under its library name, one binding for both
// depths.
template <class Result>
void def_fixed(py::module_& m, const char* name, FixedEnhancement<Result> enhancement, const char* doc)
{
    // The lambda captures the function pointer by value, so the binding stays valid after
    // def_fixed has returned.
    m.def(name,
          [enhancement](const py::object& image, const py::object& alpha, std::int64_t count,
                        const py::object& threads) {
              // The element size of the result gives the depth: 1 byte means 8, otherwise 16.
              // Under GreyRule::Values this number enters only the memory estimate, where 16 adds
              // a byte a pixel; it does not limit the samples.
              return fixed(enhancement, GreyRule::Values, sizeof(typename Result::value_type) == 1 ? 8 : 16, image, alpha, count, threads);
          },
          py::arg("image"), py::arg("alpha"), py::arg("count") = 9, py::arg("threads") = py::none(), doc);
}

template <class Result>
void def_adaptive(py::module_& m, const char* name, AdaptiveEnhancement<Result> enhancement, const char* doc)
{
    // The defaults below are written as numbers, whereas enhance takes its window, orders and
    // count from the constants in cli. Changing one side does not change the other.
    m.def(name,
          [enhancement](const py::object& image, std::int64_t window, float alpha_min, float alpha_max,
                        std::int64_t count, const py::object& threads) {
              return adaptive(enhancement, GreyRule::Values, sizeof(typename Result::value_type) == 1 ? 8 : 16, image,
                              window, alpha_min, alpha_max, count, threads);
          },
          py::arg("image"), py::arg("window") = 7, py::arg("alpha_min") = 0.3f, py::arg("alpha_max") = 0.9f,
          py::arg("count") = 9, py::arg("threads") = py::none(), doc);
}

template <class Result>
void def_normalize(py::module_& m, const char* name, Result (*stretch)(const Plane&), const char* doc)
{
    // normalize takes a C++ function as its first parameter, which Python cannot supply; the
    // lambda fixes it and leaves values and threads to the caller.
    m.def(name, [stretch](const py::object& values, const py::object& threads) { return normalize(stretch, values, threads); },
          py::arg("values"), py::arg("threads") = py::none(), doc);
}

} // namespace

PYBIND11_MODULE(_fracenhance, m)
{
    m.doc() = "Fractional-order (Grünwald-Letnikov) enhancement of grey images, bit-identical to the fracenhance tool.";

    // Registered ahead of directional_difference, because pybind11 writes a function's signature
    // when it is defined: a type still unknown then would appear under its C++ name.
    py::enum_<Direction>(m, "Direction", "The four filter directions, in the order the magnitude sums them.")
        .value("Left", Direction::Left)
        .value("Up", Direction::Up)
        .value("UpLeft", Direction::UpLeft)
        .value("UpRight", Direction::UpRight);

    // Records the importing process as the one that may start teams, before Python can call a
    // function of the module. It must not be repeated: pthread_atfork adds handlers at each call
    // and offers no way to remove them.
    install_fork_handlers();

    // alpha, depth and threads are taken as Python objects, so that None is possible where it has
    // a meaning and the module's own checks word the errors.
    m.def("enhance", &enhance, py::arg("image"), py::arg("alpha") = py::none(), py::arg("depth") = 8,
          py::arg("threads") = py::none(),
          R"(Enhance an image as `fracenhance IMAGE [alpha]` does, bit for bit.

image:   any strides; it is read, never changed. The array stands for an
         image file of the same samples, read as the tool reads it:
         - uint8: an 8-bit image; uint16: a 16-bit one, whose high byte
           is the grey at depth 8;
         - other integers (int32 from Pillow's 16-bit mode, int64, uint32,
           ...): values of the depth's range, 0..255 or 0..65535;
         - H x W x 3 (RGB) or H x W x 4 (RGBA, alpha left out) of those:
           colour, reduced to grey by the tool's rule;
         - float32, 2-D: grey values used as they are (finite, and in
           the adaptive mode below about 2.6e18, whose squares the 7 x 7
           variances sum).
alpha:   None for the adaptive order (7 x 7 variance, orders 0.3 to 0.9),
         or a finite number above 0 for that fixed order, up to about 444
         at depth 8 and 223 at depth 16 (the magnitudes of higher orders
         overflow single precision).
depth:   8 or 16, the bits of the result. 8 gives what the tool writes for
         an 8-bit file of these samples; 16 the result stretched onto
         0..65535, what `fracenhance --depth 16` writes.
threads: None for OpenMP's default team, or the number of threads of this
         call; the result does not depend on it.

Returns a new uint8 (depth 8) or uint16 (depth 16) array of the image's
height and width. Raises TypeError for bool arrays and arguments of the
wrong type; ValueError for other shapes or dtypes, an empty array, values
outside the depth's range, a bad alpha, depth or threads; MemoryError,
before any work, when the call needs more memory than the process may
take (the tool's check, memory cgroups included).)");

    m.def("check_alpha", &check_alpha, py::arg("alpha"), py::arg("depth") = 8,
          "enhance's checks of alpha at depth: the order as a float (None stays None), or the TypeError or "
          "ValueError that enhance raises.");

    add_image_file_bindings(m);

    // Through pybind11/stl.h, None becomes an empty optional, so a call without arguments passes
    // three empty ones and switches the fixtures off.
    m.def("_set_memory_readings", &set_memory_readings, py::arg("meminfo") = py::none(),
          py::arg("self_cgroup") = py::none(), py::arg("cgroup_root") = py::none(),
          "Tests only: the texts of /proc/meminfo and /proc/self/cgroup and a cgroup tree the memory check "
          "reads instead of the system's; no argument: the system's again.");

    m.def("gl_weights", &weights_of, py::arg("alpha"), py::arg("count") = 9,
          "The count Grünwald-Letnikov weights of order alpha, float32, w[0] = 1.");
    m.def("directional_difference", &difference, py::arg("image"), py::arg("weights"), py::arg("direction"),
          py::arg("threads") = py::none(),
          "The fractional difference of image along direction with weights (float32), mirrored at the edges.");
    m.def("directional_magnitude", &magnitude, py::arg("d0"), py::arg("d1"), py::arg("d2"), py::arg("d3"),
          py::arg("threads") = py::none(),
          "sqrt(((d0^2 + d1^2) + d2^2) + d3^2) per element of four float32 arrays of one shape.");
    // The address passed decides Result, so one template serves the byte and the word stretch.
    def_normalize(m, "normalize_to_bytes", &normalize_to_bytes,
                  "Stretch float32 values linearly onto 0..255 (uint8); all zeros when the range is not above 1e-8.");
    def_normalize(m, "normalize_to_words", &normalize_to_words,
                  "Stretch float32 values linearly onto 0..65535 (uint16); all zeros when the range is not above "
                  "1e-8.");
    // Unlike enhance, these take a count of weights from the caller and read the image under
    // GreyRule::Values.
    def_fixed(m, "enhance_fixed", &enhance_fixed, "The fixed-order enhancement of a grey image, uint8.");
    def_fixed(m, "enhance_fixed_words", &enhance_fixed_words,
              "The fixed-order enhancement of a grey image stretched onto 0..65535, uint16.");
    m.def("local_variance", &variance, py::arg("image"), py::arg("window") = 7, py::arg("threads") = py::none(),
          "The population variance of every pixel's window x window neighbourhood, float32.");
    // Takes no threads argument: median releases the GIL but asks for no team.
    m.def("positive_median", &median, py::arg("variance"),
          "The upper median of the positive values of a float32 variance array, 1.0 when none is positive.");
    m.def("order_map", &orders, py::arg("image"), py::arg("window") = 7, py::arg("alpha_min") = 0.3f,
          py::arg("alpha_max") = 0.9f, py::arg("threads") = py::none(),
          "The adaptive order of every pixel, float32, before quantisation.");
    def_adaptive(m, "enhance_adaptive", &enhance_adaptive, "The adaptive-order enhancement of a grey image, uint8.");
    def_adaptive(m, "enhance_adaptive_words", &enhance_adaptive_words,
                 "The adaptive-order enhancement of a grey image stretched onto 0..65535, uint16.");
    // psnr and contrast have no threads argument and keep the GIL while they work.
    m.def("psnr", &psnr_of, py::arg("reference"), py::arg("test"),
          "PSNR in dB of test against reference (both uint8, peak 255, or both uint16, peak 65535; one shape), "
          "100.0 when they agree.");
    m.def("contrast", &contrast_of, py::arg("values"),
          "Coefficient of variation (population standard deviation over mean) of uint8, uint16 or float32 "
          "values.");

    // A py::module_ is a counted reference, so the submodule passed by value is the same one that
    // is attached to m.
    add_tiled_bindings(m.def_submodule("tiled", "The exact tiled core, for engines that enhance tile by tile."));
}
