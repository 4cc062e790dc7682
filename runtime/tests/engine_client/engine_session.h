#pragma once

// One seed of the engine client: an OpenXR instance with a Vulkan device made
// through XR_KHR_vulkan_enable2 (the validation layer with its thread checks
// on), and the plan's sessions one after another, each run by three threads
// as an engine runs them:
//
//   render thread  xrWaitFrame, xrBeginFrame, acquire, render, release,
//                  xrEndFrame, two frames in flight on the GPU; random layers
//                  (projection with or without depth, quad, cylinder,
//                  passthrough), sometimes an empty or a discarded frame;
//   game thread    (pipelined seeds) xrWaitFrame, one frame ahead of the
//                  render thread, which then only begins and ends frames;
//   main thread    swapchains, spaces, actions and passthrough objects made,
//                  used, handed to the render thread and taken back, and
//                  destroyed; events polled; a second session beside the
//                  first; the session's end as the plan says;
//   event thread   (some seeds) xrPollEvent in place of the main thread's;
//   server thread  the environment server stopped, continued, killed and
//                  restarted at the plan's times (through the driver).
//
// In the seeds that end mid-frame, an exit request ends the session while
// the render thread is inside a frame it has begun and the game thread in
// xrWaitFrame for the frame after, from the event thread (or the main
// thread) as soon as it sees STOPPING, with no hand-shake of the
// application's own; every thread must return within a bound.
//
// Handles follow OpenXR's external-synchronisation rules and nothing
// stricter: a swapchain, space or passthrough layer is destroyed only once no
// frame call of the render thread still names it and the application's own
// GPU work on it is done; it is destroyed while the render thread is inside
// xrEndFrame with other handles, on purpose.

#include <cstdint>
#include <string>

#include "engine_plan.h"

namespace tessaly::engine_client {

struct RunOptions {
  std::string tracePath;
  int controlIn = -1;   // the driver's answers to server commands
  int controlOut = -1;  // server commands to the driver
};

// Runs the plan; the number of faults found.
int runSeed(const SeedPlan& plan, const RunOptions& options);

}  // namespace tessaly::engine_client
