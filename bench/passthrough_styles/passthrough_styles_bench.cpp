// Per-eye cost of passthrough styles at 1024 x 1024 through the OpenXR loader
// and the runtime (batch mode, Vulkan), ambrel streaming the room: for each
// style kind and for a projected quad, the runtime's time per styled eye
// image (its own log line), beside two bounds measured in the same rounds:
// an unstyled pass writing the same image (A) and the runtime's plain fill
// of the eye image in JPEG mode (B). Each case runs in a process of its own,
// once in shared-surface mode and once in JPEG mode, where the same session
// fills each eye image and then styles it, so that fill and style are
// measured under the same conditions, each with its own device work and
// nothing else. The fill and the unstyled pass are also measured alone, on
// a device of the bench's own.
//
//   passthrough_styles_bench [frames [rounds [case...]]]
// (the cases default to all; the bounds are always measured)
#include <sys/wait.h>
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

// The runtime's figures per styled eye image, from its log line: the pass's
// own wall and processor milliseconds (recording and submission; the device
// runs it after the call), and the wall milliseconds it first waited for the
// post-processor's previous pass on the device, on average and before the
// second eye's pass; negative when absent.
struct StyleFigures {
  double count = -1.0;
  double wall = -1.0;
  double cpu = -1.0;
  double waited = -1.0;
  double secondEyeWaited = -1.0;
};

StyleFigures styleFigures(const std::string& log) {
  StyleFigures f;
  const std::string marker = "Passthrough styled images: ";
  const std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return f;
  const std::size_t end = log.find('\n', at);
  auto after = [&](const std::string& text) {
    const std::size_t found = log.find(text, at);
    return found != std::string::npos && found < end ? std::atof(log.c_str() + found + text.size()) : -1.0;
  };
  f.count = after(marker);
  f.wall = after(", ");
  f.cpu = after(" ms each, ");
  f.waited = after("processor ms each, after ");
  f.secondEyeWaited = after("second eye ");
  return f;
}

// The number of eye fills in the runtime's log line; negative when absent.
double fillCount(const std::string& log) {
  const std::string marker = "Passthrough eye fills: ";
  const std::size_t at = log.rfind(marker);
  return at == std::string::npos ? -1.0 : std::atof(log.c_str() + at + marker.size());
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

// The fill and the unstyled pass on the bench's own device, in a process
// with nothing else in it (the server streams on, to no one): `samples` of
// each, interleaved, each after `gapMs` of idle time (0: back to back);
// medians in milliseconds.
struct Alone {
  double fillSubmit = -1.0;  // to the submission, as the runtime's fill figure counts
  double fillWhole = -1.0;   // until the device has finished the copy
  double pass = -1.0;
  double passCpu = -1.0;
};

double median(std::vector<double> values) {
  if (values.empty()) return -1.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Alone measureAlone(int gapMs, int samples) {
  Alone result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    UnstyledPass pass;
    std::string failed;
    Alone measured;
    if (pass.create(kSide, failed)) {
      std::vector<double> submit, whole, wall, cpu;
      for (int i = 0; i < samples; ++i) {
        double device = 0.0;
        if (gapMs > 0) usleep(static_cast<useconds_t>(gapMs) * 1000);
        const double submitted = pass.fill(device);
        submit.push_back(submitted);
        whole.push_back(submitted + device);
        if (gapMs > 0) usleep(static_cast<useconds_t>(gapMs) * 1000);
        double passCpu = 0.0;
        wall.push_back(pass.run(passCpu));
        cpu.push_back(passCpu);
      }
      measured = {median(submit), median(whole), median(wall), median(cpu)};
    } else {
      std::fprintf(stderr, "unstyled pass: %s\n", failed.c_str());
    }
    const ssize_t written = write(fds[1], &measured, sizeof(measured));
    std::_Exit(written == static_cast<ssize_t>(sizeof(measured)) ? 0 : 1);
  }
  close(fds[1]);
  Alone measured;
  if (read(fds[0], &measured, sizeof(measured)) == static_cast<ssize_t>(sizeof(measured))) result = measured;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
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
  // Per case: in shared-surface sessions, the figure as first logged (the
  // pass and the wait before it for earlier work on the queue) and the
  // pass's own work; in JPEG sessions, the pass's own work and the fill of
  // the same session.
  std::vector<Cost> inSession(modes.size()), own(modes.size()), jpegOwn(modes.size()), jpegSessionFill(modes.size()),
      jpegFillCopy(modes.size()), surfaceSecondWait(modes.size());
  // The fill and the unstyled pass alone: back to back, and each after an
  // idle gap as in a frame, where the device's threads have been waiting.
  const int gaps[2] = {0, 30};
  Alone alone[2];
  auto keepAlone = [](Alone& best, const Alone& a) {
    auto keep = [](double& b, double v) {
      if (v >= 0.0 && (b < 0.0 || v < b)) b = v;
    };
    keep(best.fillSubmit, a.fillSubmit);
    keep(best.fillWhole, a.fillWhole);
    keep(best.pass, a.pass);
    keep(best.passCpu, a.passCpu);
  };
  // Interleaved rounds, best of each.
  for (int round = 0; round < rounds; ++round) {
    for (int g = 0; g < 2; ++g) keepAlone(alone[g], measureAlone(gaps[g], 40));
    std::string log;
    double cpu = -1.0;
    const double wall = runUnstyled(frames, dir / "unstyled", log, cpu);
    unstyled.keepBest(wall, cpu);
    runChild("plain", "jpeg", frames, dir / "plain_jpeg", log);
    jpegFill.keepBest(fillMilliseconds(log), -1.0);
    for (std::size_t m = 0; m < modes.size(); ++m) {
      runChild(modes[m], "gpu_handle", frames, dir / modes[m], log);
      surfaceFill.keepBest(fillMilliseconds(log), -1.0);
      StyleFigures f = styleFigures(log);
      const double noFillWait = f.secondEyeWaited;
      own[m].keepBest(f.wall, f.cpu);
      inSession[m].keepBest(f.wall >= 0.0 && f.waited >= 0.0 ? f.wall + f.waited : -1.0, -1.0);
      surfaceSecondWait[m].keepBest(f.secondEyeWaited, -1.0);
      runChild(modes[m], "jpeg", frames, dir / (modes[m] + "_jpeg"), log);
      jpegSessionFill[m].keepBest(fillMilliseconds(log), -1.0);
      f = styleFigures(log);
      jpegOwn[m].keepBest(f.wall, f.cpu);
      // The second eye's wait is its own fill's device copy, on the frames
      // that had a fill, beside what that wait is without fills (the
      // shared-surface session of the same case just before): the excess,
      // summed over that eye's passes, per fill of that eye.
      const double fills = fillCount(log);
      if (fills > 0.0 && f.count > 0.0 && f.secondEyeWaited >= 0.0 && noFillWait >= 0.0) {
        jpegFillCopy[m].keepBest(std::max(0.0, f.secondEyeWaited - noFillWait) * f.count / fills, -1.0);
      }
    }
  }
  auto figure = [](double ms) { return ms < 1e29 ? ms : -1.0; };
  auto ratio = [](double a, double b) { return a < 1e29 && b < 1e29 && b > 0.0 ? a / b : -1.0; };
  std::printf("passthrough styles: %dx%d per eye, %d frames per case, best of %d interleaved rounds;\n"
              "  load average %.1f before, %.1f after (shared machine: wall figures vary with its load; processor\n"
              "  time, all threads of the process over the pass, varies less)\n",
              kSide, kSide, frames, rounds, loadBefore, loadAverage());
  std::printf("  bound A, unstyled pass: %8.3f ms per eye, %8.3f processor ms  (the bench's own full-screen pass on\n"
              "           this driver: each texel fetched and written as it is, same render pass and per-pass\n"
              "           submission, two per frame of an unstyled session)\n",
              figure(unstyled.wall), figure(unstyled.cpu));
  std::printf("  bound B, plain fill:    %8.3f ms per eye  (the runtime's upload of the decoded frame into the eye\n"
              "           image, no style, JPEG mode: copy into the staging buffer, record and submit; the\n"
              "           device's copy into the image runs after, outside the figure)\n",
              figure(jpegFill.wall));
  if (surfaceFill.wall < 1e29) {
    std::printf("  shared-surface fill:    %8.3f ms per eye\n", surfaceFill.wall);
  } else {
    std::printf("  shared-surface fill:    none (the surfaces are sampled in place)\n");
  }
  std::printf("\n  In session, shared-surface frames. \"in session\" is the figure as the runtime first logged it:\n"
              "  the pass with the wait before it for the post-processor's previous pass on the device; \"own\" is\n"
              "  the pass alone (recorded and submitted; the device runs it after the call), timed from the moment\n"
              "  that wait has ended. \"2nd wait\" is the second eye's wait before its pass: the first eye's pass\n"
              "  still running on the device.\n");
  std::printf("  %-17s %11s %8s %8s %11s %8s %12s %8s %11s\n", "case", "in session", "x A", "x B", "own", "x B",
              "processor", "x A", "2nd wait");
  for (std::size_t m = 0; m < modes.size(); ++m) {
    std::printf("  %-17s %8.3f ms %7.2fx %7.2fx %8.3f ms %7.2fx %9.3f ms %7.2fx %8.3f ms\n", modes[m].c_str(),
                figure(inSession[m].wall), ratio(inSession[m].wall, unstyled.wall),
                ratio(inSession[m].wall, jpegFill.wall), figure(own[m].wall), ratio(own[m].wall, jpegFill.wall),
                figure(own[m].cpu), ratio(own[m].cpu, unstyled.cpu), figure(surfaceSecondWait[m].wall));
  }
  std::printf("\n  Same conditions: each case again in JPEG mode, where one session fills the eye image from the\n"
              "  decoded frame (the plain fill, bound B) and then styles it, frame by frame; all figures come from\n"
              "  that session's log, so the stream, the decoding and the compositor load them alike, and each\n"
              "  counts its own work only. \"fill\" is the fill as the runtime times it (copy into the staging\n"
              "  buffer, record, submit); \"copy\" is the device's copy into the image that follows it, which the\n"
              "  fill does not wait for: the second eye's wait for earlier device work before its pass (in a\n"
              "  frame's composition only that eye's fill comes between the two passes), less that wait without\n"
              "  fills (\"2nd wait\" above), per fill. \"style\" is the pass, timed from the moment earlier device\n"
              "  work has ended, its device work included.\n");
  std::printf("  %-17s %11s %11s %11s %11s %9s %9s %12s\n", "case", "fill", "copy", "whole fill", "style",
              "x fill", "x whole", "processor");
  int colourKinds = 0, withinSame = 0, withinLogged = 0, withinOwnB = 0, withinInSessionB = 0;
  std::string withinNames;
  for (std::size_t m = 0; m < modes.size(); ++m) {
    const double fill = figure(jpegSessionFill[m].wall);
    const double copy = figure(jpegFillCopy[m].wall);
    const double whole = fill >= 0.0 && copy >= 0.0 ? fill + copy : -1.0;
    const double xLogged = ratio(jpegOwn[m].wall, jpegSessionFill[m].wall);
    const double x = whole > 0.0 && jpegOwn[m].wall < 1e29 ? jpegOwn[m].wall / whole : -1.0;
    std::printf("  %-17s %8.3f ms %8.3f ms %8.3f ms %8.3f ms %8.2fx %8.2fx %9.3f ms\n", modes[m].c_str(), fill, copy,
                whole, figure(jpegOwn[m].wall), xLogged, x, figure(jpegOwn[m].cpu));
    if (modes[m] == "projected") continue;
    ++colourKinds;
    if (x > 0.0 && x <= 3.0) {
      ++withinSame;
      withinNames += (withinNames.empty() ? "" : ", ") + modes[m];
    }
    if (xLogged > 0.0 && xLogged <= 3.0) ++withinLogged;
    const double b = ratio(own[m].wall, jpegFill.wall);
    if (b > 0.0 && b <= 3.0) ++withinOwnB;
    const double bi = ratio(inSession[m].wall, jpegFill.wall);
    if (bi > 0.0 && bi <= 3.0) ++withinInSessionB;
  }
  auto part = [](double a, double b) { return a >= 0.0 && b > 0.0 ? a / b : -1.0; };
  std::printf("\n  Alone: the fill and the unstyled pass on the bench's own device, nothing else in its process\n"
              "  (the server streams on), interleaved, medians of 40, best of the rounds:\n");
  std::printf("  %-40s %14s %16s\n", "", "back to back", "after 30 ms idle");
  std::printf("  %-40s %11.3f ms %13.3f ms\n", "fill, up to its submission", alone[0].fillSubmit,
              alone[1].fillSubmit);
  std::printf("  %-40s %11.3f ms %13.3f ms\n", "fill, until the device has copied", alone[0].fillWhole,
              alone[1].fillWhole);
  std::printf("  %-40s %11.3f ms %13.3f ms\n", "unstyled pass", alone[0].pass, alone[1].pass);
  std::printf("  %-40s %11.3f ms %13.3f ms\n", "unstyled pass, processor", alone[0].passCpu, alone[1].passCpu);
  std::printf("  %-40s %12.2fx %14.2fx\n", "pass / fill up to its submission", part(alone[0].pass, alone[0].fillSubmit),
              part(alone[1].pass, alone[1].fillSubmit));
  std::printf("  %-40s %12.2fx %14.2fx\n", "pass / whole fill", part(alone[0].pass, alone[0].fillWhole),
              part(alone[1].pass, alone[1].fillWhole));
  std::printf("\n  target: one colour style at most 3x the plain fill.\n"
              "  measured under the same conditions (JPEG sessions; the pass and the fill each with their own device\n"
              "  work and nothing else): %d of %d colour styles within 3x of their session's whole fill%s%s%s\n"
              "  for reference, against the fill as the runtime times it (without its device copy): %d of %d in the\n"
              "  same sessions; shared-surface sessions against bound B: own work %d of %d, as first logged (with the\n"
              "  wait for the previous composition) %d of %d; the unstyled pass in session is %.2fx bound B, alone\n"
              "  %.2fx (back to back) to %.2fx (after idle) the whole fill\n",
              withinSame, colourKinds, withinNames.empty() ? "" : " (", withinNames.c_str(),
              withinNames.empty() ? "" : ")", withinLogged, colourKinds, withinOwnB, colourKinds, withinInSessionB,
              colourKinds, ratio(unstyled.wall, jpegFill.wall), part(alone[0].pass, alone[0].fillWhole),
              part(alone[1].pass, alone[1].fillWhole));
  if (withinSame == colourKinds && colourKinds > 0) {
    std::printf("  goal under the same conditions: MET for every colour style\n");
  } else if (withinSame > 0) {
    std::printf("  goal under the same conditions: met for %d of %d colour styles (%s), not for the others\n",
                withinSame, colourKinds, withinNames.c_str());
  } else {
    std::printf("  goal under the same conditions: NOT met\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
