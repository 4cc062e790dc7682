// Per-eye cost of passthrough styles at 1024 x 1024 through the OpenXR loader
// and the runtime (batch mode, Vulkan), ambrel streaming the room in
// shared-surface mode: for each style kind and for a projected quad, the
// runtime's time per styled eye image (its own log line) beside the plain fill
// of the same image (the bound). Each case runs in a process of its own.
//
//   passthrough_styles_bench [frames [rounds [case...]]]
// (the cases default to all; "plain" is always run first, as the bound)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../runtime/tests/passthrough/ambrel_child.h"
#include "../passthrough_frames/passthrough_bench_support.h"

using namespace passthrough_bench;

namespace {

template <class F>
F proc(XrInstance instance, const char* name) {
  F function = nullptr;
  xrGetInstanceProcAddr(instance, name, reinterpret_cast<PFN_xrVoidFunction*>(&function));
  if (function == nullptr) fail(name, 0);
  return function;
}

// A look-up table of resolution 32 that inverts red.
XrPassthroughColorLutVEXA makeTable(XrInstance instance, XrPassthroughQV passthrough, float shift) {
  const std::uint32_t n = 32;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t b = 0; b < n; ++b)
    for (std::uint32_t g = 0; g < n; ++g)
      for (std::uint32_t r = 0; r < n; ++r) {
        bytes.push_back(static_cast<std::uint8_t>(255 - r * 255 / (n - 1)));
        bytes.push_back(static_cast<std::uint8_t>(g * 255 / (n - 1)));
        bytes.push_back(static_cast<std::uint8_t>(std::min(255.0f, b * 255.0f / (n - 1) + shift)));
        bytes.push_back(255);
      }
  XrPassthroughColorLutCreateInfoVEXA info{XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA};
  info.channels = XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGBA_VEXA;
  info.resolution = n;
  info.data.bufferSize = static_cast<std::uint32_t>(bytes.size());
  info.data.buffer = bytes.data();
  XrPassthroughColorLutVEXA table = XR_NULL_HANDLE;
  check(proc<PFN_xrCreatePassthroughColorLutVEXA>(instance, "xrCreatePassthroughColorLutVEXA")(passthrough, &info,
                                                                                                &table),
        "xrCreatePassthroughColorLutVEXA");
  return table;
}

// The case's style on the layer (or a quad mesh in front of the eyes).
void styleLayer(XrInstance instance, XrSession session, XrPassthroughQV passthrough, XrPassthroughLayerQV layer,
                XrSpace space, const std::string& mode) {
  if (mode == "plain") return;
  if (mode == "projected") {
    const XrVector3f vertices[4] = {{-0.5f, -0.5f, 0.0f}, {0.5f, -0.5f, 0.0f}, {0.5f, 0.5f, 0.0f}, {-0.5f, 0.5f, 0.0f}};
    const std::uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    XrTriangleMeshCreateInfoQV meshInfo{XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV};
    meshInfo.vertexCount = 4;
    meshInfo.vertexBuffer = vertices;
    meshInfo.triangleCount = 2;
    meshInfo.indexBuffer = indices;
    XrTriangleMeshQV mesh = XR_NULL_HANDLE;
    check(proc<PFN_xrCreateTriangleMeshQV>(instance, "xrCreateTriangleMeshQV")(session, &meshInfo, &mesh),
          "xrCreateTriangleMeshQV");
    XrGeometryInstanceCreateInfoQV info{XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV};
    info.layer = layer;
    info.mesh = mesh;
    info.baseSpace = space;
    info.pose.orientation.w = 1.0f;
    info.pose.position = {0.0f, 0.0f, -1.0f};
    info.scale = {1.0f, 1.0f, 1.0f};
    XrGeometryInstanceQV geometry = XR_NULL_HANDLE;
    check(proc<PFN_xrCreateGeometryInstanceQV>(instance, "xrCreateGeometryInstanceQV")(session, &info, &geometry),
          "xrCreateGeometryInstanceQV");
    return;
  }
  XrPassthroughStyleQV head{XR_TYPE_PASSTHROUGH_STYLE_QV};
  head.textureOpacityFactor = 0.8f;
  XrPassthroughColorMapMonoToMonoQV mono{XR_TYPE_PASSTHROUGH_COLOR_MAP_MONO_TO_MONO_QV};
  for (int i = 0; i < 256; ++i) mono.textureColorMap[i] = static_cast<std::uint8_t>(255 - i);
  XrPassthroughColorMapMonoToRgbaQV rgba{XR_TYPE_PASSTHROUGH_COLOR_MAP_MONO_TO_RGBA_QV};
  for (int i = 0; i < 256; ++i) rgba.textureColorMap[i] = {i / 255.0f, 0.5f, 1.0f - i / 255.0f, 1.0f};
  XrPassthroughBrightnessContrastSaturationQV bcs{XR_TYPE_PASSTHROUGH_BRIGHTNESS_CONTRAST_SATURATION_QV};
  bcs.brightness = 10.0f;
  bcs.contrast = 1.2f;
  bcs.saturation = 0.5f;
  XrPassthroughColorMapLutVEXA lut{XR_TYPE_PASSTHROUGH_COLOR_MAP_LUT_VEXA};
  XrPassthroughColorMapInterpolatedLutVEXA interpolated{XR_TYPE_PASSTHROUGH_COLOR_MAP_INTERPOLATED_LUT_VEXA};
  if (mode == "edges") head.edgeColor = {1.0f, 0.0f, 0.0f, 1.0f};
  if (mode == "mono_to_mono") head.next = &mono;
  if (mode == "mono_to_rgba") head.next = &rgba;
  if (mode == "bcs") head.next = &bcs;
  if (mode == "lut") {
    lut.colorLut = makeTable(instance, passthrough, 0.0f);
    lut.weight = 0.7f;
    head.next = &lut;
  }
  if (mode == "interpolated_lut") {
    interpolated.sourceColorLut = makeTable(instance, passthrough, 0.0f);
    interpolated.targetColorLut = makeTable(instance, passthrough, 60.0f);
    interpolated.weight = 0.5f;
    head.next = &interpolated;
  }
  check(proc<PFN_xrPassthroughLayerSetStyleQV>(instance, "xrPassthroughLayerSetStyleQV")(layer, &head),
        "xrPassthroughLayerSetStyleQV");
}

// One case in shared-surface mode, its layer styled as `mode` says.
double runChild(const std::string& mode, int frames, const std::filesystem::path& dir, std::string& log) {
  CaseSetup setup;
  setup.extensions = {"XR_KHR_vulkan_enable2", "XR_QV_passthrough", "XR_QV_triangle_mesh",
                      "XR_VEXA_passthrough_color_lut"};
  setup.purpose =
      mode == "projected" ? XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV : XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
  setup.prepareLayer = [mode](XrInstance instance, XrSession session, XrPassthroughQV passthrough,
                              XrPassthroughLayerQV layer, XrSpace space) {
    styleLayer(instance, session, passthrough, layer, space, mode);
  };
  setup.warmupFrames = 10;
  return passthrough_bench::runChild(mode, "gpu_handle", [&] { return runCase(setup, frames); }, dir, log);
}

// The runtime's milliseconds per styled eye image, from its log line; negative when absent.
double styleMilliseconds(const std::string& log) {
  const std::string marker = "Passthrough styled images: ";
  const std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return -1.0;
  const std::size_t comma = log.find(", ", at);
  return comma == std::string::npos ? -1.0 : std::atof(log.c_str() + comma + 2);
}

}  // namespace

int main(int argc, char** argv) {
  benchName = "passthrough_styles_bench";
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaly_bench_styles_" + std::to_string(static_cast<long>(getpid())));
  tessaly::test::AmbrelChild ambrel;
  std::string error;
  if (!ambrel.start(error)) {
    std::fprintf(stderr, "passthrough_styles_bench: ambrel did not start: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> modes = {"plain", "opacity", "edges", "mono_to_mono", "mono_to_rgba", "bcs",
                                    "lut", "interpolated_lut", "projected"};
  if (argc > 3) {
    modes = {"plain"};
    for (int i = 3; i < argc; ++i) {
      if (std::string(argv[i]) != "plain") modes.push_back(argv[i]);
    }
  }
  std::vector<double> fill(modes.size(), 1e30), styled(modes.size(), 1e30);
  // Interleaved rounds, best of each.
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t m = 0; m < modes.size(); ++m) {
      std::string log;
      runChild(modes[m], frames, dir / modes[m], log);
      const double f = fillMilliseconds(log);
      const double s = styleMilliseconds(log);
      if (f >= 0.0) fill[m] = std::min(fill[m], f);
      if (s >= 0.0) styled[m] = std::min(styled[m], s);
    }
  }
  std::printf("passthrough styles: %dx%d per eye, %d frames per case, best of %d interleaved rounds, "
              "shared-surface frames (shared machine: figures vary with its load)\n",
              kSide, kSide, frames, rounds);
  std::printf("  %-18s %12s %12s %14s\n", "case", "fill/eye", "style/eye", "(fill+style)/fill");
  // A device that samples the server's surfaces in place fills nothing: the
  // bound does not exist there and the styled time is printed alone.
  const double plainFill = fill[0];
  for (std::size_t m = 0; m < modes.size(); ++m) {
    const double s = styled[m] < 1e29 ? styled[m] : 0.0;
    if (fill[m] < 1e29) {
      std::printf("  %-18s %9.3f ms %9.3f ms %13.2fx\n", modes[m].c_str(), fill[m], s, (fill[m] + s) / fill[m]);
    } else {
      std::printf("  %-18s %12s %9.3f ms %14s\n", modes[m].c_str(), "none", s, "-");
    }
  }
  if (plainFill < 1e29) {
    std::printf("  bound: the plain fill, %.3f ms per eye; target: one colour style at most 3x the plain fill\n",
                plainFill);
  } else {
    std::printf("  bound: none, the surfaces are sampled in place without a fill; target (one colour style at most\n"
                "  3x the plain fill) not measurable on this device\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
