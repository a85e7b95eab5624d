/*
 * Exposes the steps by which an engine can enhance an image tile by tile. For the adaptive order,
 * tile variances go through upper_bits_histogram, the summed counts through median_bucket, the
 * same variances through lower_bits_histogram, and those sums through median_from_lower; the
 * median then feeds tile_magnitudes_adaptive. A fixed order starts at tile_magnitudes_fixed.
 * Either way the tiles' magnitude ranges are combined into one, which the stretch needs. No state
 * is kept between calls: the caller carries the bucket, the median and the range from step to step
 * and does the summing.
 */
#include "tiled_bindings.hpp"

#include "arrays.hpp"

#include "run_pipeline/tool_settings.hpp"

#include <fracenhance/tiled.hpp>

#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>
#include <tuple>

namespace fracenhance::python {

namespace {

// Tiles and areas travel as (row, column, height, width), shapes as
// (height, width): NumPy's order.
using Rectangle = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
using Shape = std::tuple<std::int64_t, std::int64_t>;
using Bucket = std::tuple<bool, std::uint32_t, std::uint64_t>;

TileArea area_of(const Rectangle& r, const char* name)
{
    const auto [row, column, height, width] = r;
    // Checked while still 64-bit, so the casts below lose nothing. Row and column are not tested
    // here; a tile outside the image is for the core to refuse.
    if (height < 1 || width < 1 || height > kMaxPixels || width > kMaxPixels)
        value_error(std::string(name) + " must have a height and width from 1 to 2147483647");
    // The order changes on the way in: (10, 20, 30, 40) becomes x 20, y 10, width 40, height 30.
    // rectangle_of turns it back.
    return TileArea{column, row, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

Rectangle rectangle_of(const TileArea& a)
{
    return {a.y, a.x, a.height, a.width};
}

// The tile's source: the grey values of `source`, whose element [0, 0] is
// the whole image's pixel at `origin`.
struct OwnedSource {
    GreyImage image;
    // Its samples pointer leads into image's plane, so the two must live together; a copy of the
    // struct would still point into the first one's plane.
    TileSource source;
};

OwnedSource source_of(const py::object& source, const Shape& origin, const Shape& whole_shape)
{
    // The image is put in place first and source filled in afterwards, so that the pointer is
    // taken from the plane that o itself holds.
    OwnedSource o{grey_image(source, "source"), {}};
    o.source.samples = o.image.plane.data();
    // The plane is packed row after row, whatever the strides of the caller's array, so a row's
    // step equals the width.
    o.source.row_stride = o.image.width;
    // origin is (row, column) while TileArea starts with the column, hence the second element
    // first.
    o.source.area = TileArea{std::get<1>(origin), std::get<0>(origin), o.image.width, o.image.height};
    o.source.whole_height = std::get<0>(whole_shape);
    o.source.whole_width = std::get<1>(whole_shape);
    return o;
}

// Core failures (a tile outside the image, a source too small) as ValueError.
template <class F>
auto checked(const py::object& threads, F&& f)
{
    // threads is a Python object, so it is read before the GIL is given up.
    const std::optional<int> team = thread_count(threads);
    try {
        return without_gil(team, std::forward<F>(f));
    } catch (const std::invalid_argument& e) {
        value_error(e.what());
    } catch (const std::length_error& e) {
        value_error(e.what());
    }
}

Histogram histogram_of(const py::object& values, const char* name)
{
    const auto a = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    // The null test must come first: ensure returns null for values it cannot convert, and the
    // other tests read the array.
    if (!a || a.ndim() != 1 || static_cast<std::size_t>(a.size()) != kHistogramBins)
        value_error(std::string(name) + " must be a 1-D array of 65536 counts");
    return Histogram(a.data(), a.data() + a.size());
}

py::array histogram_array(const Histogram& h)
{
    py::array_t<std::uint64_t> a(static_cast<py::ssize_t>(h.size()));
    // Byte copy, which relies on a Histogram element being as wide as the array's 64-bit counts.
    std::memcpy(a.mutable_data(), h.data(), h.size() * sizeof(std::uint64_t));
    return a;
}

Plane variance_of(const py::object& variance, std::vector<py::ssize_t>& shape)
{
    return float_plane(variance, "variance", shape);
}

MedianBucket bucket_of(const Bucket& b)
{
    // The reverse of the tuple that median_bucket returns; both must keep the order found, upper,
    // rank.
    return MedianBucket{std::get<0>(b), std::get<1>(b), std::get<2>(b)};
}

// A tile's stretch at one depth, bytes or words.
template <class Result>
void def_stretch(py::module_& m, const char* name, Result (*stretch)(const Plane&, const MagnitudeRange&),
                 const char* doc)
{
    m.def(name,
          [stretch](const py::object& magnitudes, const std::tuple<float, float>& whole_range,
                    const py::object& threads) {
              std::vector<py::ssize_t> shape;
              const Plane v = float_plane(magnitudes, "magnitudes", shape);
              // This has to be the range of the whole image. With (0, 200) a magnitude of 100
              // lands near the middle in every tile; with each tile's own range, a tile that ends
              // at 100 would turn it white and seams would show.
              const MagnitudeRange r{std::get<0>(whole_range), std::get<1>(whole_range)};
              Result out = checked(threads, [&] { return stretch(v, r); });
              return to_array(std::move(out), shape);
          },
          py::arg("magnitudes"), py::arg("whole_range"), py::arg("threads") = py::none(), doc);
}

} // namespace

void add_tiled_bindings(py::module_ m)
{
    m.doc() = R"(The exact tiled core: one tile's results from its samples and a halo
mirrored in whole-image coordinates, and whole-image statistics that combine
exactly from per-tile parts. Tiles are (row, column, height, width); a tile's
source is a 2-D array covering tile_source_area(tile, whole_shape), its
element [0, 0] at `origin` (row, column) of the whole image.)";

    // Exported so that an engine can size its overlaps from the core's own constants instead of
    // repeating the numbers.
    m.attr("FILTER_HALO") = kFilterHalo;
    m.attr("VARIANCE_HALO") = kVarianceHalo;

    m.def("tile_source_area",
          [](const Rectangle& tile, const Shape& whole_shape) {
              const TileArea t = area_of(tile, "tile");
              // There is no parallel work to size here; checked is used for its translation of
              // core errors, with None as the team.
              return checked(py::none(), [&] {
                  return rectangle_of(tile_source_area(t, std::get<1>(whole_shape), std::get<0>(whole_shape)));
              });
          },
          py::arg("tile"), py::arg("whole_shape"),
          "The (row, column, height, width) of the whole image that the tile's results read.");

    m.def("tile_magnitudes_fixed",
          [](const py::object& source, const Shape& origin, const Rectangle& tile, const Shape& whole_shape,
             float alpha, const py::object& threads) {
              // o is kept in a named variable because the core reads through a pointer into it
              // until the magnitudes are done.
              const OwnedSource o = source_of(source, origin, whole_shape);
              const TileArea t = area_of(tile, "tile");
              // Magnitudes that overflow would hold no picture.
              check_fixed_order(alpha, cli::kTaps, o.image.largest);
              Plane p = checked(threads, [&] { return tile_magnitudes_fixed(o.source, t, alpha); });
              // The result has the tile's shape, not the source's: the halo is read but not
              // returned.
              return to_array(std::move(p), {t.height, t.width});
          },
          py::arg("source"), py::arg("origin"), py::arg("tile"), py::arg("whole_shape"), py::arg("alpha"),
          py::arg("threads") = py::none(), "The tile's magnitudes at one fixed order, float32.");

    m.def("tile_variance",
          [](const py::object& source, const Shape& origin, const Rectangle& tile, const Shape& whole_shape,
             const py::object& threads) {
              const OwnedSource o = source_of(source, origin, whole_shape);
              const TileArea t = area_of(tile, "tile");
              // Only the tile goes to the core, without a window argument: the size is fixed
              // there, unlike in local_variance.
              Plane p = checked(threads, [&] { return tile_variance(o.source, t); });
              return to_array(std::move(p), {t.height, t.width});
          },
          py::arg("source"), py::arg("origin"), py::arg("tile"), py::arg("whole_shape"),
          py::arg("threads") = py::none(), "The 7 x 7 local variances of the tile's pixels, float32.");

    // The median has to come from the whole image, and every tile must get the same one; a tile's
    // own median would give its pixels other orders than the undivided image does.
    m.def("tile_magnitudes_adaptive",
          [](const py::object& source, const Shape& origin, const Rectangle& tile, const Shape& whole_shape,
             float median, const py::object& threads) {
              const OwnedSource o = source_of(source, origin, whole_shape);
              const TileArea t = area_of(tile, "tile");
              Plane p = checked(threads, [&] { return tile_magnitudes_adaptive(o.source, t, median); });
              return to_array(std::move(p), {t.height, t.width});
          },
          py::arg("source"), py::arg("origin"), py::arg("tile"), py::arg("whole_shape"), py::arg("median"),
          py::arg("threads") = py::none(),
          "The tile's magnitudes, each pixel at its own order from its variance and the whole image's median.");

    // The bit patterns of positive floats sort as their values do, so bins in rising order are
    // variances in rising order. For example, 1.0 is 0x3F800000 and counts in bin 0x3F80, which is
    // 16256. Counts from several tiles add up exactly, which medians of tiles would not.
    m.def("upper_bits_histogram",
          [](const py::object& variance) {
              std::vector<py::ssize_t> shape;
              const Plane v = variance_of(variance, shape);
              return histogram_array(upper_bits_histogram(v));
          },
          py::arg("variance"), "Counts of the positive variances by the upper 16 bits of their bits (uint64).");
    // Expects the sum of all tiles' first histograms, since a rank found in a partial sum would
    // not be the whole image's.
    m.def("median_bucket",
          [](const py::object& upper_total) {
              const MedianBucket b = median_bucket(histogram_of(upper_total, "upper_total"));
              return Bucket{b.found, b.upper, b.rank};
          },
          py::arg("upper_total"), "(found, upper, rank): where the median stands after the first pass.");
    // Goes over the variances a second time, so the tile's same values are needed again, with the
    // one bucket found from the total.
    m.def("lower_bits_histogram",
          [](const py::object& variance, const Bucket& bucket) {
              std::vector<py::ssize_t> shape;
              const Plane v = variance_of(variance, shape);
              return histogram_array(lower_bits_histogram(v, bucket_of(bucket)));
          },
          py::arg("variance"), py::arg("bucket"),
          "Counts, by their lower 16 bits, of the positive variances in the median's bucket (uint64).");
    m.def("median_from_lower",
          [](const Bucket& bucket, const py::object& lower_total) {
              return checked(py::none(), [&] {
                  return median_from_lower(bucket_of(bucket), histogram_of(lower_total, "lower_total"));
              });
          },
          py::arg("bucket"), py::arg("lower_total"),
          "The median of the whole image's positive variances, from the summed second-pass histograms.");

    // The tiles' pairs combine by taking the smallest lo and the largest hi, which gives the
    // whole_range for the stretch.
    m.def("magnitude_range",
          [](const py::object& magnitudes) {
              std::vector<py::ssize_t> shape;
              const MagnitudeRange r = magnitude_range(float_plane(magnitudes, "magnitudes", shape));
              return std::make_tuple(r.lo, r.hi);
          },
          py::arg("magnitudes"), "(lo, hi): the smallest and largest finite magnitude; lo > hi when none.");
    // The function's result type decides between bytes here and words below; both take the same
    // magnitudes and range.
    def_stretch(m, "stretch_tile", &stretch_tile,
                "The tile's bytes (uint8): its magnitudes stretched with the whole image's (lo, hi).");
    def_stretch(m, "stretch_tile_words", &stretch_tile_words,
                "The tile's 16-bit results (uint16): its magnitudes stretched onto 0..65535 with the whole "
                "image's (lo, hi).");
}

} // namespace fracenhance::python
