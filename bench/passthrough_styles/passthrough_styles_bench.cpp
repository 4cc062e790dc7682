// Per-eye cost of passthrough styles at 1024 x 1024 through the OpenXR loader
// and the runtime (batch mode, Vulkan), ambrel streaming the room in
// shared-surface mode: for each style kind and for a projected quad, the
// runtime's time per styled eye image (its own log line), beside two bounds
// measured in the same rounds: an unstyled pass writing the same image (A)
// and the runtime's plain fill of the eye image in JPEG mode (B). Each case
// runs in a process of its own.
//
//   passthrough_styles_bench [frames [rounds [case...]]]
// (the cases default to all; the bounds are always measured)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../runtime/tests/passthrough/ambrel_child.h"
#include "../passthrough_frames/passthrough_bench_support.h"
#include "plain_pass.h"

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

// One case in `textureFormat` mode, its layer styled as `mode` says.
double runChild(const std::string& mode, const std::string& textureFormat, int frames,
                const std::filesystem::path& dir, std::string& log) {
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
  return passthrough_bench::runChild(mode, textureFormat, [&] { return runCase(setup, frames); }, dir, log);
}

// Wall and processor milliseconds per eye image.
struct Cost {
  double wall = 1e30;
  double cpu = 1e30;
  void keepBest(double w, double c) {
    if (w >= 0.0) wall = std::min(wall, w);
    if (c >= 0.0) cpu = std::min(cpu, c);
  }
};

// The runtime's figures per styled eye image, from its log line; negative when absent.
void styleMilliseconds(const std::string& log, double& wall, double& cpu) {
  wall = cpu = -1.0;
  const std::string marker = "Passthrough styled images: ";
  const std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return;
  const std::size_t comma = log.find(", ", at);
  if (comma == std::string::npos) return;
  wall = std::atof(log.c_str() + comma + 2);
  const std::size_t second = log.find("ms each, ", comma);
  if (second != std::string::npos && second < log.find('\n', comma)) cpu = std::atof(log.c_str() + second + 9);
}

// The unstyled pass, two per frame (one per eye) after each timed frame of a
// session with an unstyled layer in shared-surface mode, so that it runs
// beside the same streaming and frame work as the styled cases; its mean
// wall milliseconds (and processor milliseconds in `cpuMs`).
double runUnstyled(int frames, const std::filesystem::path& dir, std::string& log, double& cpuMs) {
  CaseSetup setup;
  setup.extensions = {"XR_KHR_vulkan_enable2", "XR_QV_passthrough"};
  setup.warmupFrames = 10;
  const double wall = passthrough_bench::runChild("unstyled", "gpu_handle", [&] {
    UnstyledPass pass;
    std::string failed;
    if (!pass.create(kSide, failed)) {
      std::fprintf(stderr, "unstyled pass: %s\n", failed.c_str());
      return -1.0;
    }
    double total = 0.0;
    double totalCpu = 0.0;
    int count = 0;
    setup.afterFrame = [&] {
      for (int eye = 0; eye < 2; ++eye) {
        double passCpu = 0.0;
        total += pass.run(passCpu);
        totalCpu += passCpu;
        ++count;
      }
    };
    runCase(setup, frames);
    // The processor figure goes back in the place of the client's.
    lastCaseCpu.clientMs = count > 0 ? totalCpu / count : -1.0;
    return count > 0 ? total / count : -1.0;
  }, dir, log);
  cpuMs = lastCaseCpu.clientMs;
  return wall;
}

double loadAverage() {
  double load = -1.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
    std::fclose(f);
  }
  return load;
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
  std::vector<std::string> modes = {"opacity", "edges", "mono_to_mono", "mono_to_rgba", "bcs",
                                    "lut", "interpolated_lut", "projected"};
  if (argc > 3) {
    modes.clear();
    for (int i = 3; i < argc; ++i) {
      if (std::string(argv[i]) != "plain") modes.push_back(argv[i]);
    }
  }
  const double loadBefore = loadAverage();
  // The bounds, measured in every round beside the styles:
  //  - the unstyled pass: the same output image written from a source of
  //    the same size by the same kind of full-screen pass, each texel as it
  //    is, on a Vulkan device of this program's own (the same driver),
  //    between the frames of an unstyled session;
  //  - the plain fill: the runtime's upload of the decoded frame into the eye
  //    image, with no style, in JPEG mode (in shared-surface mode the device
  //    samples the server's surface in place and fills nothing).
  Cost unstyled, jpegFill, surfaceFill;
  std::vector<Cost> styled(modes.size());
  // Interleaved rounds, best of each.
  for (int round = 0; round < rounds; ++round) {
    std::string log;
    double cpu = -1.0;
    const double wall = runUnstyled(frames, dir / "unstyled", log, cpu);
    unstyled.keepBest(wall, cpu);
    runChild("plain", "jpeg", frames, dir / "plain_jpeg", log);
    jpegFill.keepBest(fillMilliseconds(log), -1.0);
    for (std::size_t m = 0; m < modes.size(); ++m) {
      runChild(modes[m], "gpu_handle", frames, dir / modes[m], log);
      surfaceFill.keepBest(fillMilliseconds(log), -1.0);
      double w = -1.0, c = -1.0;
      styleMilliseconds(log, w, c);
      styled[m].keepBest(w, c);
    }
  }
  auto figure = [](double ms) { return ms < 1e29 ? ms : -1.0; };
  auto ratio = [](double a, double b) { return a < 1e29 && b < 1e29 && b > 0.0 ? a / b : -1.0; };
  std::printf("passthrough styles: %dx%d per eye, %d frames per case, best of %d interleaved rounds, "
              "shared-surface frames;\n  load average %.1f before, %.1f after (shared machine: wall figures vary "
              "with its load; processor time, all threads of\n  the process over the pass, varies less)\n",
              kSide, kSide, frames, rounds, loadBefore, loadAverage());
  std::printf("  bound A, unstyled pass: %8.3f ms per eye, %8.3f processor ms  (the bench's own full-screen pass on\n"
              "           this driver: each texel fetched and written as it is, same render pass and per-pass\n"
              "           submission, two per frame of an unstyled session)\n",
              figure(unstyled.wall), figure(unstyled.cpu));
  std::printf("  bound B, plain fill:    %8.3f ms per eye  (the runtime's upload of the decoded frame into the eye\n"
              "           image, no style, JPEG mode)\n",
              figure(jpegFill.wall));
  if (surfaceFill.wall < 1e29) {
    std::printf("  shared-surface fill:    %8.3f ms per eye\n", surfaceFill.wall);
  } else {
    std::printf("  shared-surface fill:    none (the surfaces are sampled in place)\n");
  }
  std::printf("  %-17s %11s %9s %9s %13s %9s\n", "case", "style/eye", "x A", "x B", "processor", "x A");
  int within = 0, withinFill = 0, colourKinds = 0;
  for (std::size_t m = 0; m < modes.size(); ++m) {
    const Cost& c = styled[m];
    const double a = ratio(c.wall, unstyled.wall);
    std::printf("  %-17s %8.3f ms %8.2fx %8.2fx %10.3f ms %8.2fx\n", modes[m].c_str(), figure(c.wall), a,
                ratio(c.wall, jpegFill.wall), figure(c.cpu), ratio(c.cpu, unstyled.cpu));
    if (modes[m] != "projected") {
      ++colourKinds;
      const double ac = ratio(c.cpu, unstyled.cpu);
      if ((a > 0.0 && a <= 3.0) || (ac > 0.0 && ac <= 3.0)) ++within;
      const double b = ratio(c.wall, jpegFill.wall);
      if (b > 0.0 && b <= 3.0) ++withinFill;
    }
  }
  std::printf("  target: one colour style at most 3x the plain fill; %d of %d colour cases within 3x of bound A\n"
              "  (wall or processor time), %d of %d within 3x of bound B; the unstyled pass itself is %.2fx bound B\n"
              "  (on this device a full-screen draw costs more than an upload of the same image)\n",
              within, colourKinds, withinFill, colourKinds, ratio(unstyled.wall, jpegFill.wall));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
