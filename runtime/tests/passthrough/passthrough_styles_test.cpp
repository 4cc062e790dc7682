// Passthrough styles drawn on the GPU: a server of the test's own streams a
// known pattern in shared-surface mode, a reconstruction layer is styled,
// and the styled image the layer hands the compositor is read back and
// compared, pixel by pixel, with the styling arithmetic computed here.
// Then the style chains' results and the look-up tables' updates.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>

#include "passthrough/sim_passthrough_data.h"
#include "passthrough/sim_passthrough_style.h"
#include "styled_server.h"

namespace tessaly::test {
namespace {

// The colour arithmetic of the styling program, in floats.
struct Color {
  // Alpha starts at 1, so a colour built from three channels is opaque. Nothing clamps the
  // channels between steps: a mix or a Lab round trip may leave 0 to 1, and table coordinates
  // clamp for themselves.
  float r = 0, g = 0, b = 0, a = 1;
};

// The sRGB decoding curve. Below the threshold it is a straight line: 0.04 gives 0.04 / 12.92,
// about 0.0031.
float shaderDecode(float v) { return v < 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }
// The inverse of shaderDecode; the exponent is 1 / 2.4. Negative values, which rgbOf can produce,
// take the linear branch, so pow never gets a negative base and no NaN arises from them.
float shaderEncode(float v) { return v < 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 0.41666666f) - 0.055f; }
// The weights add up to 1, so a colour with three equal channels keeps its value. The map steps in
// expected() rely on this when one map follows another.
float grey(const Color& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
// Weight 0 gives x and weight 1 gives y, alpha included. The weight is not clamped: the edge step
// can pass more than 1, which carries the result beyond y.
Color mixColor(const Color& x, const Color& y, float w) {
  return {x.r + (y.r - x.r) * w, x.g + (y.g - x.g) * w, x.b + (y.b - x.b) * w, x.a + (y.a - x.a) * w};
}

// A look-up table of resolution n, RGBA bytes, first axis fastest.
struct Table {
  std::uint32_t resolution = 0;
  std::vector<std::uint8_t> bytes;
  // Each index must be below the resolution. With resolution 16, entry (1, 2, 3) starts at byte
  // ((3 * 16 + 2) * 16 + 1) * 4 = 3204.
  Color entry(std::uint32_t r, std::uint32_t g, std::uint32_t b) const {
    const std::uint8_t* e = &bytes[((b * resolution + g) * resolution + r) * 4];
    return {e[0] / 255.0f, e[1] / 255.0f, e[2] / 255.0f, e[3] / 255.0f};
  }
  // Linear filtering at the coordinate the program computes for `e`.
  Color sample(const Color& e) const {
    const float n = static_cast<float>(resolution);
    const float t = 1.0f / n;
    const float in[3] = {e.r, e.g, e.b};
    int i0[3], i1[3];
    float f[3];
    for (int k = 0; k < 3; ++k) {
      // Squeezes the input so that 0 and 1 land on the centres of the first and last entries,
      // which makes u equal to the input times (n - 1). For n = 16 an input of 0.5 gives u = 7.5,
      // halfway between entries 7 and 8.
      const float coordinate = std::clamp(in[k], 0.0f, 1.0f) * (1.0f - t) + t * 0.5f;
      const float u = coordinate * n - 0.5f;
      const float fl = std::floor(u);
      // At an input of 1 the upper neighbour would be entry n, one past the end, and rounding near
      // 0 could give -1; both are held to the table.
      i0[k] = std::clamp(static_cast<int>(fl), 0, static_cast<int>(resolution) - 1);
      i1[k] = std::clamp(static_cast<int>(fl) + 1, 0, static_cast<int>(resolution) - 1);
      f[k] = u - fl;
    }
    // Alpha must start at 0 here, because the default of 1 would be added to the weighted sum.
    Color out{0, 0, 0, 0};
    // Bit k of the corner number picks the upper neighbour on axis k, so corner 5 (binary 101) is
    // high in red and blue and low in green. The eight weights add up to 1.
    for (int corner = 0; corner < 8; ++corner) {
      float w = 1.0f;
      std::uint32_t idx[3];
      for (int k = 0; k < 3; ++k) {
        const bool high = (corner >> k) & 1;
        w *= high ? f[k] : 1.0f - f[k];
        idx[k] = static_cast<std::uint32_t>(high ? i1[k] : i0[k]);
      }
      const Color c = entry(idx[0], idx[1], idx[2]);
      out.r += c.r * w;
      out.g += c.g * w;
      out.b += c.b * w;
      out.a += c.a * w;
    }
    return out;
  }
};

// The loops run blue, green, red from the outside in, which is the order entry() reads. Dividing
// by n - 1 makes the end entries exactly 0 and 1, so n must be at least 2.
Table makeTable(std::uint32_t n, const std::function<Color(float, float, float)>& f) {
  Table table;
  table.resolution = n;
  for (std::uint32_t b = 0; b < n; ++b) {
    for (std::uint32_t g = 0; g < n; ++g) {
      for (std::uint32_t r = 0; r < n; ++r) {
        const float d = static_cast<float>(n - 1);
        const Color c = f(r / d, g / d, b / d);
        for (float v : {c.r, c.g, c.b, c.a}) {
          // Rounds to the nearest byte, so 0.5 becomes 127.5 and is stored as 128. Both the upload
          // and the arithmetic read these bytes, so this rounding cannot make them differ.
          table.bytes.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
        }
      }
    }
  }
  return table;
}

// Built once and shared: createTable uploads these bytes and expected() samples them. Its alpha is
// 1, so mixing with it brings in no transparency of its own.
const Table& tableA() {
  static const Table table = makeTable(16, [](float r, float g, float b) { return Color{1.0f - r, g, b * 0.5f, 1.0f}; });
  return table;
}
// Differs from table A in resolution, channel order and alpha, so mixing up the two tables, or
// using one's resolution for the other's coordinate, changes the image.
const Table& tableB() {
  static const Table table = makeTable(8, [](float r, float g, float b) { return Color{b, r, g, 0.8f}; });
  return table;
}

// One style chain: the head's opacity and edge colour, then optional kinds.
struct Chain {
  // The defaults style nothing: full opacity, no optional kinds, and an edge alpha of 0, which
  // switches the edge step off in expected().
  float opacity = 1.0f;
  XrColor4f edge{0, 0, 0, 0};
  std::vector<std::array<std::uint8_t, 256>> monoMaps;  // each one chained in turn
  std::optional<std::array<XrColor4f, 256>> rgbaMap;
  // In the order brightness, contrast, saturation; setStyle and expected() both index it that way.
  std::optional<std::array<float, 3>> bcs;
  std::optional<float> lutWeight;     // table A
  std::optional<float> interpolated;  // tables A to B
};

// The 1D map sampled with linear filtering at `g`.
template <class T, class F>
auto sample1D(const std::array<T, 256>& map, float g, F lerp) {
  // Entry centres lie at (i + 0.5) / 256, and unlike Table::sample the input is not squeezed to
  // fit them. So 0.5 gives u = 127.5, an even mix of entries 127 and 128, while 0 gives u = -0.5,
  // where both clamped neighbours are entry 0.
  const float u = std::clamp(g, 0.0f, 1.0f) * 256.0f - 0.5f;
  const float fl = std::floor(u);
  const int i0 = std::clamp(static_cast<int>(fl), 0, 255);
  const int i1 = std::clamp(static_cast<int>(fl) + 1, 0, 255);
  return lerp(map[static_cast<std::size_t>(i0)], map[static_cast<std::size_t>(i1)], u - fl);
}

// Linear RGB to XYZ to CIE Lab against the D65 white. For white the rows add up to the white
// point, so each ratio is 1 and the result is L = 100 with a and b at 0.
std::array<float, 3> labOf(const Color& c) {
  const float x = 0.4124564f * c.r + 0.3575761f * c.g + 0.1804375f * c.b;
  const float y = 0.2126729f * c.r + 0.7151522f * c.g + 0.0721750f * c.b;
  const float z = 0.0193339f * c.r + 0.1191920f * c.g + 0.9503041f * c.b;
  // The cube root is too steep near black, so small ratios take the standard's straight segment,
  // which meets the curve at the threshold.
  auto f = [](float q) { return q > 0.008856452f ? std::cbrt(q) : (903.2963f * q + 16.0f) / 116.0f; };
  const float fx = f(x / 0.95047f), fy = f(y / 1.0f), fz = f(z / 1.08883f);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// The inverse of labOf, with the same matrices and thresholds turned round. The channels are not
// clamped and alpha comes back as 1, so the caller puts its own alpha back.
Color rgbOf(float l, float a, float b) {
  const float fy = (l + 16.0f) / 116.0f;
  const float fx = a / 500.0f + fy;
  const float fz = fy - b / 200.0f;
  const float x = (fx * fx * fx > 0.008856452f ? fx * fx * fx : (116.0f * fx - 16.0f) / 903.2963f) * 0.95047f;
  // The branch is on l itself: l = 8 is what the threshold ratio 0.008856452 gives, since 903.2963
  // * 0.008856452 is 8.
  const float y = l > 8.0f ? std::pow((l + 16.0f) / 116.0f, 3.0f) : l / 903.2963f;
  const float z = (fz * fz * fz > 0.008856452f ? fz * fz * fz : (116.0f * fz - 16.0f) / 903.2963f) * 1.08883f;
  return {3.2404542f * x - 1.5371385f * y - 0.4985314f * z, -0.9692660f * x + 1.8760108f * y + 0.0415560f * z,
          0.0556434f * x - 0.2040259f * y + 1.0572252f * z, 1.0f};
}

// What the program writes at (x, y) for the source image, as stored bytes.
Rgba expected(const Pixels& source, const Chain& chain, std::uint32_t x, std::uint32_t y) {
  // Takes signed coordinates because the edge step asks for neighbours outside the image, such as
  // -1; these repeat the border pixel.
  auto fetch = [&](int px, int py) {
    px = std::clamp(px, 0, static_cast<int>(source.width) - 1);
    py = std::clamp(py, 0, static_cast<int>(source.height) - 1);
    const Rgba p = source.at(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
    // The image is sRGB: the sampler decodes.
    return Color{static_cast<float>(srgbToLinear(p.r)), static_cast<float>(srgbToLinear(p.g)),
                 static_cast<float>(srgbToLinear(p.b)), p.a / 255.0f};
  };
  const Color fetched = fetch(static_cast<int>(x), static_cast<int>(y));
  // The program decodes once more on top of the sampler, so the colour styles work on
  // twice-decoded values. The two encodings at the end undo both, which brings an unstyled pixel
  // back to its own bytes.
  Color c{shaderDecode(fetched.r), shaderDecode(fetched.g), shaderDecode(fetched.b), fetched.a};
  const float opacity = chain.opacity;
  // The source's alpha is dropped; from here on alpha comes from the opacity and the styles.
  c.a = opacity;
  if (!chain.monoMaps.empty()) {
    // Only the last map counts, and it reads the grey of the source colour, not the output of an
    // earlier map. With maps filled with 0 and then 200 every pixel becomes 200 / 255.
    const auto& map = chain.monoMaps.back();
    const float m = sample1D(map, grey(c), [](std::uint8_t p, std::uint8_t q, float w) {
      return p / 255.0f + (q / 255.0f - p / 255.0f) * w;
    });
    c = {m, m, m, opacity};
  }
  if (chain.rgbaMap) {
    const XrColor4f v = sample1D(*chain.rgbaMap, grey(c), [](XrColor4f p, XrColor4f q, float w) {
      return XrColor4f{p.r + (q.r - p.r) * w, p.g + (q.g - p.g) * w, p.b + (q.b - p.b) * w, p.a + (q.a - p.a) * w};
    });
    // The map's alpha multiplies the opacity instead of replacing it, whereas the grey map above
    // leaves alpha at the opacity.
    c = {v.r, v.g, v.b, v.a * opacity};
  }
  if (chain.bcs) {
    const auto lab = labOf(c);
    // Contrast turns around mid lightness 50 and comes before brightness, with a clamp after each.
    // With brightness 10 and contrast 1.2, L = 40 becomes 38 and then 48; the other order would
    // give 50.
    float l = std::clamp((lab[0] - 50.0f) * (*chain.bcs)[1] + 50.0f, 0.0f, 100.0f);
    l = std::clamp(l + (*chain.bcs)[0], 0.0f, 100.0f);
    // Saturation scales a and b only, so 0 leaves a grey of the same lightness.
    const Color rgb = rgbOf(l, lab[1] * (*chain.bcs)[2], lab[2] * (*chain.bcs)[2]);
    c = {rgb.r, rgb.g, rgb.b, c.a};
  }
  // Table coordinates are encoded colours. One encoding undoes the program's own decode, so an
  // unstyled pixel looks the table up with the value the sampler returned.
  auto encoded = [](const Color& v) { return Color{shaderEncode(v.r), shaderEncode(v.g), shaderEncode(v.b), 1.0f}; };
  if (chain.lutWeight) {
    c = mixColor(c, tableA().sample(encoded(c)), *chain.lutWeight);
    // Alpha already held the opacity before the mix, so the opacity counts again here. At weight 0
    // and opacity 0.5 the alpha is 0.5 * 0.5 = 0.25, stored as 64.
    c.a *= opacity;
  }
  if (chain.interpolated) {
    // Computed after the single table's step, so a chain with both feeds the first result in as
    // coordinate. Both tables are read at this one coordinate, and the mix replaces the colour and
    // alpha entirely.
    const Color e = encoded(c);
    c = mixColor(tableA().sample(e), tableB().sample(e), *chain.interpolated);
    c.a *= opacity;
  }
  if (chain.edge.a > 0.0f) {
    const int px = static_cast<int>(x), py = static_cast<int>(y);
    // The edge is found in the source image as sampled, not in the styled colour, so a style that
    // flattens everything to one grey still shows its edges.
    auto g = [&](int dx, int dy) { return grey(fetch(px + dx, py + dy)); };
    const float gx = (g(-1, 1) + 2 * g(-1, 0) + g(-1, -1)) - (g(1, 1) + 2 * g(1, 0) + g(1, -1));
    const float gy = (g(-1, 1) + 2 * g(0, 1) + g(1, 1)) - (g(-1, -1) + 2 * g(0, -1) + g(1, -1));
    // Zero on a flat area, so nothing changes there. It is not clamped: a straight black to white
    // border gives a gradient of 4, and 1.6 to the power 0.75 is about 1.42.
    float s = std::pow(0.4f * std::sqrt(gx * gx + gy * gy), 0.75f);
    // The mix runs on colour multiplied by alpha and the result is divided by the new alpha, so a
    // transparent pixel takes on the edge colour in proportion. With alpha 0.5 and s = 0.5 the new
    // alpha is 0.25 + 0.5 = 0.75.
    c = {c.r * c.a, c.g * c.a, c.b * c.a, c.a};
    s *= chain.edge.a;
    c.a = c.a * (1.0f - s) + s;
    const Color m = mixColor(c, {chain.edge.r, chain.edge.g, chain.edge.b, 0}, s);
    // A zero alpha would divide by zero, so such a pixel becomes black.
    c = c.a > 0.0f ? Color{m.r / c.a, m.g / c.a, m.b / c.a, c.a} : Color{0, 0, 0, c.a};
  }
  // The program encodes, then the sRGB image encodes again on write.
  auto store = [](float v) { return linearToSrgb(static_cast<double>(shaderEncode(v))); };
  return {store(c.r), store(c.g), store(c.b),
          static_cast<std::uint8_t>(std::lround(std::clamp(c.a, 0.0f, 1.0f) * 255.0f))};
}

// Keeps the structures of one chain alive while it is handed over.
struct BuiltChain {
  // The head and the structures point at each other by address, so an object must stay where it is
  // until the call returns. Use a new one for each setStyle, which sets the links it needs but
  // does not clear old ones.
  XrPassthroughStyleQV head{XR_TYPE_PASSTHROUGH_STYLE_QV};
  std::vector<XrPassthroughColorMapMonoToMonoQV> mono;
  XrPassthroughColorMapMonoToRgbaQV rgba{XR_TYPE_PASSTHROUGH_COLOR_MAP_MONO_TO_RGBA_QV};
  XrPassthroughBrightnessContrastSaturationQV bcs{XR_TYPE_PASSTHROUGH_BRIGHTNESS_CONTRAST_SATURATION_QV};
  XrPassthroughColorMapLutVEXA lut{XR_TYPE_PASSTHROUGH_COLOR_MAP_LUT_VEXA};
  XrPassthroughColorMapInterpolatedLutVEXA interpolated{XR_TYPE_PASSTHROUGH_COLOR_MAP_INTERPOLATED_LUT_VEXA};
};

class PassthroughStyles : public StyledPassthroughTest {
 protected:
  // Needs a started passthrough, which the table is created on. The byte count follows from the
  // resolution: 16 * 16 * 16 * 4 = 16384 for table A.
  XrPassthroughColorLutVEXA createTable(const Table& table, XrResult expect = XR_SUCCESS) {
    XrPassthroughColorLutCreateInfoVEXA info{XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA};
    info.channels = XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGBA_VEXA;
    info.resolution = table.resolution;
    info.data.bufferSize = static_cast<std::uint32_t>(table.bytes.size());
    info.data.buffer = table.bytes.data();
    XrPassthroughColorLutVEXA handle = XR_NULL_HANDLE;
    EXPECT_EQ(xr<PFN_xrCreatePassthroughColorLutVEXA>("xrCreatePassthroughColorLutVEXA")(passthrough_, &info, &handle),
              expect);
    return handle;
  }

  XrResult setStyle(const Chain& chain, BuiltChain& built) {
    built.head.textureOpacityFactor = chain.opacity;
    built.head.edgeColor = chain.edge;
    // Holds the address of the next field to fill, so each optional structure is appended the same
    // way whether or not others came before it. The order matches the steps in expected().
    const void** link = &built.head.next;
    // Sized in full before any address is taken; growing the vector later would move the elements
    // and leave dangling links.
    built.mono.resize(chain.monoMaps.size(), {XR_TYPE_PASSTHROUGH_COLOR_MAP_MONO_TO_MONO_QV});
    for (std::size_t i = 0; i < chain.monoMaps.size(); ++i) {
      std::copy(chain.monoMaps[i].begin(), chain.monoMaps[i].end(), built.mono[i].textureColorMap);
      *link = &built.mono[i];
      link = &built.mono[i].next;
    }
    if (chain.rgbaMap) {
      std::copy(chain.rgbaMap->begin(), chain.rgbaMap->end(), built.rgba.textureColorMap);
      *link = &built.rgba;
      link = &built.rgba.next;
    }
    if (chain.bcs) {
      built.bcs.brightness = (*chain.bcs)[0];
      built.bcs.contrast = (*chain.bcs)[1];
      built.bcs.saturation = (*chain.bcs)[2];
      *link = &built.bcs;
      link = &built.bcs.next;
    }
    if (chain.lutWeight) {
      // Tables are made on first use and kept in the fixture, so several chains in one test share
      // a handle, and a test can update table A after styling with it.
      if (tableA_ == XR_NULL_HANDLE) tableA_ = createTable(tableA());
      built.lut.colorLut = tableA_;
      built.lut.weight = *chain.lutWeight;
      *link = &built.lut;
      link = &built.lut.next;
    }
    if (chain.interpolated) {
      if (tableA_ == XR_NULL_HANDLE) tableA_ = createTable(tableA());
      if (tableB_ == XR_NULL_HANDLE) tableB_ = createTable(tableB());
      built.interpolated.sourceColorLut = tableA_;
      built.interpolated.targetColorLut = tableB_;
      built.interpolated.weight = *chain.interpolated;
      *link = &built.interpolated;
    }
    return xr<PFN_xrPassthroughLayerSetStyleQV>("xrPassthroughLayerSetStyleQV")(layer_, &built.head);
  }

  // The largest channel difference between the styled image and the chain's
  // arithmetic, with the place it occurs.
  std::string compare(const Pixels& image, const Chain& chain, int& worst) {
    // Pixels are compared at equal coordinates, so the styled image must have the source's size.
    // An image without pixels leaves worst at 0, which means agreement only once the size is
    // known.
    worst = 0;
    std::string where;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const Rgba want = expected(service_.image, chain, x, y);
        const Rgba got = image.at(x, y);
        const int d = std::max({std::abs(want.r - got.r), std::abs(want.g - got.g), std::abs(want.b - got.b),
                                std::abs(want.a - got.a)});
        // Strictly greater, so the text names the first pixel, row by row, that has the largest
        // difference, and is built only when the maximum rises.
        if (d > worst) {
          worst = d;
          std::ostringstream text;
          text << "at (" << x << ", " << y << ") want " << want << " got " << got;
          where = text.str();
        }
      }
    }
    return where;
  }

  XrPassthroughColorLutVEXA tableA_ = XR_NULL_HANDLE;
  XrPassthroughColorLutVEXA tableB_ = XR_NULL_HANDLE;
};

struct PixelCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a
  // dump of its bytes.
  friend void PrintTo(const PixelCase& c, std::ostream* out) { *out << c.name; }
  Chain chain;
  // Checked on top of the arithmetic.
  std::function<void(const Pixels&)> also;
};

std::array<std::uint8_t, 256> filledMap(std::uint8_t value) {
  std::array<std::uint8_t, 256> map;
  map.fill(value);
  return map;
}

std::vector<PixelCase> pixelCases() {
  std::array<std::uint8_t, 256> invertedMap;
  for (int i = 0; i < 256; ++i) invertedMap[i] = static_cast<std::uint8_t>(255 - i);
  std::array<XrColor4f, 256> ramp;
  // Red rises while green falls, and blue and alpha stay constant, so swapped channels or a wrong
  // index show up in the comparison.
  for (int i = 0; i < 256; ++i) ramp[i] = {i / 255.0f, 1.0f - i / 255.0f, 0.25f, 0.5f};
  auto allGreyAndEqual = [](const Pixels& image) {
    // A constant map gives the same result for any grey, so one differing pixel means the source
    // leaked through. The assertion leaves only this lambda, not the test.
    for (const Rgba& p : image.data) {
      ASSERT_TRUE(p.r == p.g && p.g == p.b && p == image.data[0]) << p;
    }
  };
  return {
      {"OpacityHalfAlone", Chain{.opacity = 0.5f}, nullptr},
      {"MonoToMonoAll128", Chain{.opacity = 0.75f, .monoMaps = {filledMap(128)}}, allGreyAndEqual},
      {"MonoToRgba", Chain{.rgbaMap = ramp}, nullptr},
      {"ContrastOneBrightnessZeroSaturationOne", Chain{.bcs = std::array<float, 3>{0.0f, 1.0f, 1.0f}}, nullptr},
      {"SaturationZero", Chain{.bcs = std::array<float, 3>{0.0f, 1.0f, 0.0f}},
       [](const Pixels& image) {
         // With a and b scaled to 0 the channels should be equal; the tolerance of 1 covers the
         // rounding of the matrices.
         for (const Rgba& p : image.data) ASSERT_TRUE(near(p, Rgba{p.r, p.r, p.r, 255}, 1)) << p;
       }},
      {"Brightness100", Chain{.bcs = std::array<float, 3>{100.0f, 3.0f, 0.0f}},
       [](const Pixels& image) {
         // Lightness is at least 0 after the contrast step, so adding 100 clamps it to 100 for any
         // source pixel: white everywhere.
         for (const Rgba& p : image.data) ASSERT_TRUE(near(p, Rgba{255, 255, 255, 255}, 1)) << p;
       }},
      {"LutWeightZero", Chain{.opacity = 0.5f, .lutWeight = 0.0f}, nullptr},
      {"LutWeightOne", Chain{.lutWeight = 1.0f}, nullptr},
      {"InterpolatedTablesHalfway", Chain{.interpolated = 0.5f}, nullptr},
      {"EdgeColorOnHardEdge", Chain{.edge = {1.0f, 0.0f, 0.0f, 1.0f}},
       [](const Pixels& image) {
         // Beside the white square's left border the edge is strong: red.
         const Rgba p = image.at(15, 56);
         EXPECT_TRUE(near(p, Rgba{255, 0, 0, 255}, 3)) << p;
       }},
      {"TwoMapsSecondWins", Chain{.monoMaps = {filledMap(0), filledMap(200)}}, nullptr},
      // Tables after another colour style, and one after the other: each
      // table's coordinate is the colour the styles before it left.
      {"BrightnessContrastThenTable",
       Chain{.bcs = std::array<float, 3>{10.0f, 1.2f, 0.8f}, .lutWeight = 0.6f}, nullptr},
      {"GreyMapThenInterpolatedTables", Chain{.opacity = 0.8f, .monoMaps = {invertedMap}, .interpolated = 0.3f},
       nullptr},
      {"TableThenInterpolatedTables", Chain{.lutWeight = 0.5f, .interpolated = 0.7f}, nullptr},
  };
}

class PixelTable : public PassthroughStyles, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(PixelTable, StyledImageFollowsTheStylingArithmetic) {
  const PixelCase& c = GetParam();
  startPassthrough();
  // Cleared after the start, so the count at the end covers this style call and its frames alone.
  logs_.clear();
  BuiltChain built;
  ASSERT_EQ(setStyle(c.chain, built), XR_SUCCESS);
  const Pixels image = styledImage();
  // Must come before the comparison, which would pass on an empty image.
  ASSERT_EQ(image.width, kSide) << "no styled image";
  int worst = 0;
  const std::string where = compare(image, c.chain, worst);
  EXPECT_LE(worst, 3) << where;
  if (c.also) c.also(image);
  // The message is expected once, and only for the chain that has two maps of one kind; every
  // other case must not log it.
  EXPECT_EQ(logs_.countPrefix("Same style applied multiple times"), c.chain.monoMaps.size() > 1 ? 1 : 0);
}

// The case names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Styles, PixelTable, ::testing::ValuesIn(pixelCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassthroughStyles, OpacityShowsInTheCompositedEye) {
  startPassthrough();
  BuiltChain built;
  ASSERT_EQ(setStyle(Chain{.opacity = 0.5f}, built), XR_SUCCESS);
  ASSERT_EQ(styledImage().width, kSide);
  // Over the black background at half opacity: half the patch's light.
  const Rgba eye = readEye(0).atFraction(0.125 / 2 + 0.5 / 8, 0.25 + 0.125);
  const Rgba source = service_.image.at(8, 24);
  // Halving happens in linear light, not on the bytes: byte 200 is about 0.578 linear, and half of
  // that encodes to about 146, not 100. Taking the eye's own alpha leaves alpha out of the
  // comparison.
  const Rgba want{linearToSrgb(srgbToLinear(source.r) * 0.5), linearToSrgb(srgbToLinear(source.g) * 0.5),
                  linearToSrgb(srgbToLinear(source.b) * 0.5), eye.a};
  EXPECT_PRED3(near, eye, want, 4);
}

TEST_F(PassthroughStyles, UnsupportedTypeRefusesAndLeavesTheImageUnstyled) {
  startPassthrough();
  BuiltChain built;
  // A valid style goes first, so the test can tell a refusal that drops the old style from one
  // that merely keeps it.
  ASSERT_EQ(setStyle(Chain{.opacity = 0.5f}, built), XR_SUCCESS);
  ASSERT_EQ(styledImage().width, kSide);
  XrPassthroughStyleQV head{XR_TYPE_PASSTHROUGH_STYLE_QV};
  head.textureOpacityFactor = 0.25f;
  // A well-formed structure of a type that is no style, so the refusal is about its type alone.
  XrPassthroughCreateInfoQV stranger{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
  head.next = &stranger;
  logs_.clear();
  EXPECT_EQ(xr<PFN_xrPassthroughLayerSetStyleQV>("xrPassthroughLayerSetStyleQV")(layer_, &head),
            XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("Unsupported passthrough style type: 1000118001."));
  EXPECT_EQ(layerRecord()->postProcessor(), nullptr) << "every style is gone";
  // Frames drawn after the refusal, so the eye read below no longer shows the half-opaque style.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  // Unstyled and opaque: the patch's own bytes.
  EXPECT_PRED3(near, readEye(0).atFraction(0.125, 0.375), service_.image.at(8, 24), 3);
}

// A layer outlives the passthrough it names (layers are the session's): a
// style set on it then is taken, and the layer shows nothing, as it does
// without a style.
TEST_F(PassthroughStyles, ALayerWhosePassthroughIsGoneTakesAStyleAndShowsNothing) {
  startPassthrough();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  ASSERT_EQ(xr<PFN_xrDestroyPassthroughQV>("xrDestroyPassthroughQV")(passthrough_), XR_SUCCESS);
  logs_.clear();
  BuiltChain built;
  // The chain has no table on purpose: createTable would need the passthrough that was just
  // destroyed.
  EXPECT_EQ(setStyle(Chain{.opacity = 0.5f, .bcs = std::array<float, 3>{0.1f, 1.2f, 0.8f}}, built), XR_SUCCESS);
  EXPECT_NE(layerRecord()->postProcessor(), nullptr) << "the style is kept";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_PRED2(sameColour, readEye(0).atFraction(0.5, 0.5), (Rgba{0, 0, 0, 255})) << "the layer shows nothing";
  EXPECT_EQ(logs_.count("Failed to create post processor for passthrough layer"), 0);
  // The layer's handle is still valid without its passthrough and is destroyed in the normal way.
  EXPECT_EQ(xr<PFN_xrDestroyPassthroughLayerQV>("xrDestroyPassthroughLayerQV")(layer_), XR_SUCCESS);
}

TEST_F(PassthroughStyles, InvalidTableHandleIsRefused) {
  startPassthrough();
  XrPassthroughStyleQV head{XR_TYPE_PASSTHROUGH_STYLE_QV};
  XrPassthroughColorMapLutVEXA lut{XR_TYPE_PASSTHROUGH_COLOR_MAP_LUT_VEXA};
  // An invented value that no create call returned; the weight is in range, so only the handle can
  // be at fault.
  lut.colorLut = reinterpret_cast<XrPassthroughColorLutVEXA>(std::uintptr_t{0x7777});
  lut.weight = 1.0f;
  head.next = &lut;
  logs_.clear();
  EXPECT_EQ(xr<PFN_xrPassthroughLayerSetStyleQV>("xrPassthroughLayerSetStyleQV")(layer_, &head),
            XR_ERROR_HANDLE_INVALID);
  EXPECT_TRUE(logs_.contains("Invalid color lut handle passed to passthrough style"));
  // The style is checked before the layer handle.
  EXPECT_EQ(xr<PFN_xrPassthroughLayerSetStyleQV>("xrPassthroughLayerSetStyleQV")(XR_NULL_HANDLE, nullptr),
            XR_ERROR_VALIDATION_FAILURE);
}

TEST_F(PassthroughStyles, ASecondCallWithoutBrightnessDropsAllThree) {
  startPassthrough();
  BuiltChain first;
  // All three values are far from neutral, so any one left behind would show in the second image.
  ASSERT_EQ(setStyle(Chain{.bcs = std::array<float, 3>{40.0f, 2.0f, 0.0f}}, first), XR_SUCCESS);
  ASSERT_EQ(styledImage().width, kSide);
  BuiltChain second;
  ASSERT_EQ(setStyle(Chain{.opacity = 1.0f}, second), XR_SUCCESS);
  const Pixels image = styledImage(3);
  int worst = 0;
  // The empty chain equals the second call's style, full opacity and nothing else, so the source
  // itself is expected.
  const std::string where = compare(image, Chain{}, worst);
  EXPECT_LE(worst, 3) << "brightness, contrast and saturation are gone " << where;
  // The image could also look right with neutral values still set, so the record itself is checked
  // to be empty.
  EXPECT_FALSE(layerRecord()->postProcessor()->slot(3).has_value()) << "dropped at the clean";
}

TEST_F(PassthroughStyles, UpdatedTableShowsItsNewColoursWithoutAStyleCall) {
  startPassthrough();
  BuiltChain built;
  ASSERT_EQ(setStyle(Chain{.lutWeight = 1.0f}, built), XR_SUCCESS);
  ASSERT_EQ(styledImage().width, kSide);
  // Same resolution, new contents: a table that gives everything one colour.
  Table flat = makeTable(16, [](float, float, float) { return Color{0.2f, 0.6f, 0.4f, 1.0f}; });
  XrPassthroughColorLutUpdateInfoVEXA update{XR_TYPE_PASSTHROUGH_COLOR_LUT_UPDATE_INFO_VEXA};
  // The update carries no resolution, only data; the new table has 16 entries a side like table A,
  // so the size matches.
  update.data.bufferSize = static_cast<std::uint32_t>(flat.bytes.size());
  update.data.buffer = flat.bytes.data();
  ASSERT_EQ(xr<PFN_xrUpdatePassthroughColorLutVEXA>("xrUpdatePassthroughColorLutVEXA")(tableA_, &update),
            XR_SUCCESS);
  const Pixels image = styledImage(3);
  // The colours fall on exact bytes (51, 153 and 102), so the table adds no rounding. The result
  // is encoded twice, as in expected(), which cannot be used here because it samples the old
  // contents of table A.
  const Rgba want{linearToSrgb(shaderEncode(0.2f)), linearToSrgb(shaderEncode(0.6f)),
                  linearToSrgb(shaderEncode(0.4f)), 255};
  EXPECT_PRED3(near, image.at(8, 24), want, 2);
  EXPECT_PRED3(near, image.at(40, 5), want, 2);
}


TEST_F(PassthroughStyles, SwitchingStylesBackAndForthShowsEachInTurn) {
  startPassthrough();
  // Each chain in turn, the edge colour coming and going inside one kind,
  // and earlier chains again.
  const std::vector<Chain> chains = {
      Chain{.opacity = 0.5f},
      Chain{.edge = {1.0f, 0.0f, 0.0f, 1.0f}},
      Chain{.opacity = 0.5f},
      Chain{.bcs = std::array<float, 3>{0.0f, 1.0f, 0.0f}},
      Chain{.edge = {0.0f, 0.0f, 1.0f, 1.0f}, .bcs = std::array<float, 3>{0.0f, 1.0f, 0.0f}},
      Chain{.edge = {1.0f, 0.0f, 0.0f, 1.0f}},
  };
  for (std::size_t i = 0; i < chains.size(); ++i) {
    // A new structure for each turn, so no link from the previous chain remains.
    BuiltChain built;
    ASSERT_EQ(setStyle(chains[i], built), XR_SUCCESS) << "chain " << i;
    const Pixels image = styledImage(3);
    ASSERT_EQ(image.width, kSide) << "chain " << i;
    int worst = 0;
    const std::string where = compare(image, chains[i], worst);
    EXPECT_LE(worst, 3) << "chain " << i << " " << where;
  }
}

// Two overlapping geometry instances on a projected layer: each pass writes
// the styled source where its mesh lies, without blending, so where both
// lie the pixel is the last pass's value alone (a blend of the two passes
// would compound the alpha), where one lies it is that pass's, elsewhere
// (0, 0, 0, 0).
TEST_F(PassthroughStyles, OverlappingProjectedInstancesShowTheLastPassUnblended) {
  // A projected layer shows only where geometry instances lie, unlike the layers of the other
  // tests.
  startPassthrough(XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV);
  std::array<XrColor4f, 256> map;
  for (int i = 0; i < 256; ++i) map[i] = {0.9f - i / 400.0f, 0.2f + i / 500.0f, i / 255.0f, 0.6f};
  const Chain chain{.opacity = 0.5f, .rgbaMap = map};
  BuiltChain built;
  ASSERT_EQ(setStyle(chain, built), XR_SUCCESS);
  // Placed in view space, the meshes stay ahead of the viewer whatever the head pose, so the three
  // images can be compared pixel by pixel.
  const XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  // A square 0.3 m wide shifted sideways by dx. At -0.05 and 0.05 the two span -0.2 to 0.1 and
  // -0.1 to 0.2, so they share the middle 0.2 m and each keeps a strip 0.1 m wide.
  auto mesh = [&](float dx) {
    const std::vector<XrVector3f> vertices = {
        {-0.15f + dx, -0.15f, 0.0f}, {0.15f + dx, -0.15f, 0.0f}, {0.15f + dx, 0.15f, 0.0f}, {-0.15f + dx, 0.15f, 0.0f}};
    const std::uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    XrTriangleMeshCreateInfoQV info{XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV};
    info.vertexCount = 4;
    info.vertexBuffer = vertices.data();
    info.triangleCount = 2;
    info.indexBuffer = indices;
    XrTriangleMeshQV handle = XR_NULL_HANDLE;
    EXPECT_EQ(xr<PFN_xrCreateTriangleMeshQV>("xrCreateTriangleMeshQV")(session_, &info, &handle), XR_SUCCESS);
    return handle;
  };
  auto place = [&](XrTriangleMeshQV m) {
    XrGeometryInstanceCreateInfoQV info{XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV};
    info.layer = layer_;
    info.mesh = m;
    info.baseSpace = view;
    // A zeroed quaternion is not a rotation, so w must be set for the identity. The position is 1
    // m ahead, as OpenXR looks along negative z.
    info.pose.orientation.w = 1.0f;
    info.pose.position = {0.0f, 0.0f, -1.0f};
    info.scale = {1.0f, 1.0f, 1.0f};
    XrGeometryInstanceQV handle = XR_NULL_HANDLE;
    EXPECT_EQ(xr<PFN_xrCreateGeometryInstanceQV>("xrCreateGeometryInstanceQV")(session_, &info, &handle), XR_SUCCESS);
    return handle;
  };
  auto destroy = xr<PFN_xrDestroyGeometryInstanceQV>("xrDestroyGeometryInstanceQV");
  auto coverage = [](const Pixels& image) {
    std::vector<bool> covered(image.data.size());
    // Alpha can stand for coverage because this chain gives covered pixels an alpha of about 77,
    // while uncovered ones stay at 0.
    for (std::size_t i = 0; i < covered.size(); ++i) covered[i] = image.data[i].a != 0;
    return covered;
  };
  const XrTriangleMeshQV leftMesh = mesh(-0.05f);
  const XrTriangleMeshQV rightMesh = mesh(0.05f);
  // Where each mesh lies alone, then both, the left one's pass first.
  XrGeometryInstanceQV left = place(leftMesh);
  const std::vector<bool> leftOnly = coverage(styledImage(3));
  // Each instance goes before the next is placed, so that each mask shows one mesh alone.
  ASSERT_EQ(destroy(left), XR_SUCCESS);
  const XrGeometryInstanceQV right = place(rightMesh);
  const std::vector<bool> rightOnly = coverage(styledImage(3));
  ASSERT_EQ(destroy(right), XR_SUCCESS);
  left = place(leftMesh);
  place(rightMesh);
  const Pixels both = styledImage(3);
  ASSERT_EQ(both.width, kSide);
  int overlap = 0, single = 0, worst = 0;
  std::string where;
  for (std::uint32_t y = 0; y < both.height; ++y) {
    for (std::uint32_t x = 0; x < both.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * both.width + x;
      const Rgba got = both.data[i];
      if (!leftOnly[i] && !rightOnly[i]) {
        // Compared exactly: nothing is drawn here, so there is no rounding to allow for.
        ASSERT_EQ(got, (Rgba{0, 0, 0, 0})) << "uncovered at " << x << "," << y;
        continue;
      }
      ++(leftOnly[i] && rightOnly[i] ? overlap : single);
      // Both passes write the same styled source pixel, so one expected value serves single and
      // overlapping pixels. Blending the second pass over the first would give alpha 0.3 + 0.3 *
      // 0.7 = 0.51, about 130 instead of 77.
      const Rgba want = expected(service_.image, chain, x, y);
      const int d = std::max({std::abs(want.r - got.r), std::abs(want.g - got.g), std::abs(want.b - got.b),
                              std::abs(want.a - got.a)});
      if (d > worst) {
        worst = d;
        std::ostringstream text;
        text << (leftOnly[i] && rightOnly[i] ? "overlap" : "single") << " at (" << x << ", " << y << ") want "
             << want << " got " << got;
        where = text.str();
      }
    }
  }
  // Without pixels of both kinds the loop would have compared little or nothing and still passed.
  EXPECT_GT(overlap, 16) << "the meshes overlap";
  EXPECT_GT(single, 16) << "and each has pixels of its own";
  EXPECT_LE(worst, 3) << where;
  // Checks the arithmetic itself: 0.6 * 0.5 * 255 = 76.5, which rounds up to 77.
  EXPECT_EQ(expected(service_.image, chain, 0, 0).a, 77) << "the map's alpha times the opacity";
}

}  // namespace
}  // namespace tessaly::test
