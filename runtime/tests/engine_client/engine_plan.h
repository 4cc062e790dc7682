#pragma once

// What one seed of the engine client does, drawn from the seed alone: the
// extensions, the sessions one after another and how each ends, whether a
// second session is made beside one, whether the environment server is
// stopped, continued, killed and restarted and when, and the seeds of the
// threads' own random choices. The same seed and mode give the same plan;
// the plan is printed in readable form at the start of every run.

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::engine_client {

enum class SessionEnd {
  RequestExit,     // xrRequestExitSession, frames until STOPPING, xrEndSession, xrDestroySession
  DestroyRunning,  // xrDestroySession on the running session, no xrEndSession
  DestroyInstance  // xrDestroyInstance with the session and its children alive
};

enum class ServerAction { Stop, Continue, Kill, Start };

struct ServerEvent {
  double at = 0.0;  // seconds after the session began
  ServerAction action = ServerAction::Stop;
};

struct SessionPlan {
  double seconds = 2.0;  // the main thread's busy time before the end begins
  SessionEnd end = SessionEnd::RequestExit;
  double secondSessionAt = -1.0;  // when a second session is made beside this one; < 0 for never
  double burstAt = -1.0;          // when the passthrough is recreated quickly many times; < 0 for never
  int burstCount = 0;
  double burstSpacing = 0.1;  // seconds from one recreation to the next
  bool roomCheck = false;  // ends with alpha-blended empty frames that must show the room
  std::vector<ServerEvent> server;
  std::uint64_t mainSeed = 0;
  std::uint64_t renderSeed = 0;
};

struct SeedPlan {
  std::uint64_t seed = 0;
  bool window = false;
  bool passthrough = false;  // XR_QV_passthrough, alpha blending, the environment server
  std::string textureFormat = "jpeg";
  int passthroughResolution = 0;  // the side of the server's square pictures; 0: the runtime's default
  bool depthLayers = true;      // XR_KHR_composition_layer_depth
  bool cylinderLayers = true;   // XR_KHR_composition_layer_cylinder
  bool invertedAlpha = false;   // XR_EXT_composition_layer_inverted_alpha
  int maxSwapchains = 6;
  // The engines' pipelined frames: xrWaitFrame on a game thread of its own,
  // xrBeginFrame and xrEndFrame on the render thread; else all three on the
  // render thread.
  bool pipelined = false;
  // Pipelined seeds only: a session that ends by an exit request ends in the
  // middle of a frame, the render thread inside the frame it began, the game
  // thread inside xrWaitFrame for the frame after, the exit request and
  // xrEndSession from a third thread; the application shakes no hands with
  // itself first, and every thread must return within a bound.
  bool endMidFrame = false;
  // Events polled on a thread of their own (which then also ends a session
  // mid-frame); else on the main thread between its other calls.
  bool eventThread = false;
  std::vector<SessionPlan> sessions;

  // The plan in readable form, several lines.
  std::string describe() const;
};

// Passthrough seeds are those whose number leaves 2 when divided by 3;
// pipelined seeds those whose number divided by 3 (rounded down) is odd, so
// that both kinds come with and without passthrough; of the pipelined seeds
// the even ones end mid-frame; events are polled on a thread of their own in
// seeds whose number divided by 2 (rounded down) is even. None of these draws
// from the seed's random numbers, which stay as they were.
SeedPlan makePlan(std::uint64_t seed, bool window);

const char* endName(SessionEnd end);
const char* serverActionName(ServerAction action);

}  // namespace tessaly::engine_client
