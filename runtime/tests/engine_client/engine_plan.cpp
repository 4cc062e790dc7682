/*
 * Turns a seed number into a repeatable schedule and prints that schedule as PLAN lines. The
 * seed's plain arithmetic settles a few switches; everything else comes from one generator, read
 * strictly in order. An added, removed or moved draw therefore changes the values drawn after it
 * for the same seed, and replays of old seeds with them. The window flag is only copied into the
 * plan and touches no draw.
 */
#include "engine_plan.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace tessaly::engine_client {

const char* endName(SessionEnd end) {
  switch (end) {
    case SessionEnd::RequestExit: return "request exit, end, destroy";
    case SessionEnd::DestroyRunning: return "destroy the running session (no xrEndSession)";
    case SessionEnd::DestroyInstance: return "destroy the instance with the session alive";
  }
  return "?";
}

const char* serverActionName(ServerAction action) {
  switch (action) {
    case ServerAction::Stop: return "stop (SIGSTOP)";
    case ServerAction::Continue: return "continue (SIGCONT)";
    case ServerAction::Kill: return "kill (SIGKILL)";
    case ServerAction::Start: return "start";
  }
  return "?";
}

SeedPlan makePlan(std::uint64_t seed, bool window) {
  // Unsigned multiplication wraps modulo 2^64, so every seed is valid; seed 0 starts the generator
  // at 12345.
  std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 12345);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random) < p; };
  auto between = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
  SeedPlan plan;
  plan.seed = seed;
  plan.window = window;
  // Seed 4, for instance, has no passthrough (4 % 3 is 1), is pipelined (4 / 3 is 1, odd), ends
  // mid-frame (even) and polls events on their own thread (4 / 2 is 2, even).
  plan.passthrough = seed % 3 == 2;
  plan.pipelined = (seed / 3) % 2 == 1;
  plan.endMidFrame = plan.pipelined && seed % 2 == 0;
  plan.eventThread = (seed / 2) % 2 == 0;
  plan.textureFormat = chance(0.5) ? "jpeg" : "gpu_handle";
  plan.depthLayers = chance(0.7);
  plan.cylinderLayers = chance(0.7);
  plan.invertedAlpha = chance(0.3);
  // Gives 3 to 7 swapchains; the next line gives 1 to 3 sessions.
  plan.maxSwapchains = 3 + static_cast<int>(random() % 5);
  const int sessions = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < sessions; ++i) {
    SessionPlan session;
    session.seconds = between(1.5, plan.passthrough ? 5.0 : 3.5);
    const bool last = i + 1 == sessions;
    const double end = random() % 100;
    // The draw is a whole number from 0 to 99: below 55 is an exit request, 55 to 79 destroys the
    // running session, 80 and up destroys the instance. Only the last session may do that: the
    // first of two sessions that draws 90 gets DestroyRunning instead.
    session.end = end < 55 ? SessionEnd::RequestExit
                           : (end < 80 || !last ? SessionEnd::DestroyRunning : SessionEnd::DestroyInstance);
    if (chance(0.2)) session.secondSessionAt = between(0.2, session.seconds);
    session.mainSeed = random();
    session.renderSeed = random();
    if (plan.passthrough) {
      if (chance(0.5)) {
        // The burst starts within the first 60 percent of the busy time and makes 12 to 24
        // recreations.
        session.burstAt = between(0.2, session.seconds * 0.6);
        session.burstCount = 12 + static_cast<int>(random() % 13);
        session.burstSpacing = between(0.06, 0.2);
      }
      if (chance(0.5)) {
        // The server's troubles, each undone before the session's busy time ends.
        double at = between(0.3, 1.0);
        // Trouble starts only with more than 0.5 s left, and its length is cut so that the undoing
        // event comes at least 0.2 s before the end. In a 3.0 s session, trouble at 2.4 s with a
        // drawn outage of 1.5 s is cut to 0.4 s and undone at 2.8 s. The gap of 0.5 s or more
        // before the next one keeps the events in time order and the outages apart.
        while (at < session.seconds - 0.5) {
          const bool kill = chance(0.4);
          const double outage = std::min(between(0.2, 2.0), session.seconds - 0.2 - at);
          session.server.push_back({at, kill ? ServerAction::Kill : ServerAction::Stop});
          session.server.push_back({at + outage, kill ? ServerAction::Start : ServerAction::Continue});
          at += outage + between(0.5, 2.0);
        }
      } else {
        // A session the server serves throughout ends by looking for the room.
        session.roomCheck = chance(0.7);
      }
    }
    plan.sessions.push_back(session);
  }
  // The server's pictures: small, or as large as the runtime asks by default.
  plan.passthroughResolution = chance(0.5) ? 256 : 0;
  // With large pictures in shared surfaces the server's work per client is
  // heaviest: there an application recreating its passthrough for a long
  // while (as one that recreates it every few frames does) is the case.
  if (plan.passthroughResolution == 0 && plan.textureFormat == "gpu_handle") {
    // These draws come after those of all sessions, so they leave the sessions' own seeds and
    // times alone. Only sessions that already drew a burst are changed: 100 to 139 recreations at
    // 0.1 s span 9.9 to 13.8 s.
    for (SessionPlan& session : plan.sessions) {
      if (session.burstAt >= 0) {
        session.burstCount = 100 + static_cast<int>(random() % 40);
        session.burstSpacing = 0.1;
      }
    }
  }
  return plan;
}

std::string SeedPlan::describe() const {
  std::string text;
  char line[400];
  // The passthrough text is a temporary string whose pointer stays valid until this whole
  // statement ends, so it must be built inside the call. Text longer than the buffer would be cut,
  // not overrun.
  std::snprintf(line, sizeof(line),
                "PLAN seed %llu, %s mode, %s%s, events polled %s, %s; depth layers %s, cylinder layers %s, inverted "
                "alpha %s, up to %d swapchains\n",
                static_cast<unsigned long long>(seed), window ? "window" : "batch",
                pipelined ? "frames waited on a game thread" : "frames on the render thread",
                endMidFrame ? " (an exit request ends the session mid-frame)" : "",
                eventThread ? "on a thread of their own" : "on the main thread",
                passthrough ? ("passthrough with alpha blending (" + textureFormat + ", " +
                               (passthroughResolution > 0 ? std::to_string(passthroughResolution) : std::string("default")) +
                               " pictures)")
                                  .c_str()
                            : "no passthrough",
                depthLayers ? "on" : "off", cylinderLayers ? "on" : "off", invertedAlpha ? "on" : "off",
                maxSwapchains);
  text += line;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionPlan& s = sessions[i];
    // Each session becomes one output line: the optional parts are appended to it, and the newline
    // comes last. The mid-frame note needs both conditions because the flag belongs to the whole
    // plan but applies only to sessions ended by an exit request.
    std::snprintf(line, sizeof(line), "PLAN session %zu: %.1f s busy, then %s%s", i + 1, s.seconds, endName(s.end),
                  endMidFrame && s.end == SessionEnd::RequestExit ? " (the end comes mid-frame)" : "");
    text += line;
    if (s.secondSessionAt >= 0) {
      std::snprintf(line, sizeof(line), "; a second session at %.1f s", s.secondSessionAt);
      text += line;
    }
    if (s.burstAt >= 0) {
      std::snprintf(line, sizeof(line), "; %d quick passthrough recreations %.0f ms apart at %.1f s", s.burstCount,
                    s.burstSpacing * 1000, s.burstAt);
      text += line;
    }
    if (s.roomCheck) text += "; ends with the alpha-blend room check";
    for (const ServerEvent& event : s.server) {
      std::snprintf(line, sizeof(line), "; server %s at %.1f s", serverActionName(event.action), event.at);
      text += line;
    }
    text += "\n";
  }
  return text;
}

}  // namespace tessaly::engine_client
