/*
 * Draws the tool window section that installs, launches, connects and calibrates the headset
 * server, all through the adb and data-forwarding services. The interface is redrawn each frame,
 * so longer actions travel between frames as member flags: a button in render may ask for a
 * warning, update shows that popup, and its Yes sets the flag on which render finally connects.
 * Everything render shows follows from the session's connection state, with separate branches for
 * connected, paused and not connected. Calibration is a countdown that ends by setting a request
 * for the listen thread.
 */
#include "data_forwarding/sim_data_forwarding_window_section.h"

#include <imgui.h>

#include <string>
#include <vector>

#include "data_forwarding/sim_adb_service.h"
#include "data_forwarding/sim_data_forwarding_service.h"
#include "logs/sim_log.h"
#include "platform/sim_platform_utils.h"
#include "time/sim_time.h"
#include "time/sim_time_service.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

// In Dear ImGui the text after ### is only the identifier, so the popup shows no title. OpenPopup
// and BeginPopupModal must be given the same string.
constexpr const char* kLaunchWarningPopup = "###ServerLaunchWarning";
constexpr const char* kMainActivity = "/.MainActivity";
// A writable array because InputText takes a char pointer. The text has 31 characters and fills
// the 32 bytes with its terminator. The port repeats kDataForwardingPort and has to change along
// with it.
char adbCommand[32] = "adb forward tcp:33796 tcp:33796";

// Nanoseconds on the runtime clock; only differences are used.
std::int64_t nowNs() { return TimeService::instance()->now().toXrTime(); }

}  // namespace

DataForwardingWindowSection::DataForwardingWindowSection()
    : IWindowSection("Connect Physical Lumo Controllers", 40, false),
      apkPath_(PlatformUtils::getInstance()->currentDynamicLibraryPath().parent_path() / "data_forwarding_server" /
               "TessalyDataForwardingServer.apk") {}

void DataForwardingWindowSection::update(const std::shared_ptr<XrSessionData>& /*session*/,
                                         const XrFrameEndInfo* /*frameEndInfo*/) {
  // Opened here because Dear ImGui resolves popup names against the current ID stack, so opening
  // and drawing belong in the same scope. The flag is cleared at once, or the popup would be
  // reopened on every frame.
  if (launchWarningRequested_) {
    ImGui::OpenPopup(kLaunchWarningPopup);
    launchWarningRequested_ = false;
  }
  if (ImGui::BeginPopupModal(kLaunchWarningPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetErrorActive());
    ImGui::TextUnformatted("Warning: This will terminate the running application on Lumo. Proceed?");
    ImGui::PopStyleColor();
    if (ImGui::Button("Yes")) {
      // Yes only records the consent. The connection is made by render, which still has to find
      // the server installed on the selected device.
      connectRequested_ = true;
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("No")) {
      connectRequested_ = false;
      ImGui::CloseCurrentPopup();
    }
    // EndPopup may only be called when BeginPopupModal returned true, hence its place inside the
    // block.
    ImGui::EndPopup();
  }
}

// The order matters: the headset is kept awake, the server is launched if it isn't running, the
// port is forwarded, and only then does the client have something to connect to. A failed connect
// is logged by establishConnection and the panel simply stays in its disconnected branch.
void DataForwardingWindowSection::connect(const std::shared_ptr<XrSessionData>& session, bool running) {
  ADBService* adb = ADBService::instance();
  adb->keepHeadsetAwake(selectedDevice_);
  if (!running) adb->launchIntent(selectedDevice_, std::string(kDataForwardingServerPackage) + kMainActivity);
  // The client only ever connects to the local end of a forward that adb made.
  if (!adb->bindPort(selectedDevice_, kDataForwardingPort, kDataForwardingPort)) {
    SIM_LOG(Warning, "Data Forwarding: Failed to forward port %d to the headset", kDataForwardingPort);
    return;
  }
  DataForwardingService::instance()->establishConnection(
      std::make_shared<data_forwarding::Client>(kDefaultDataForwardingHost), session);
}

void DataForwardingWindowSection::render(const std::shared_ptr<XrSessionData>& session,
                                         const XrFrameEndInfo* /*frameEndInfo*/) {
  DataForwardingService* forwarding = DataForwardingService::instance();
  ADBService* adb = ADBService::instance();
  ImGui::Spacing();
  if (forwarding->hasConnection(session)) {
    // While paused, the buttons below are not drawn, so calibrating and disconnecting from here
    // have to wait until the stream resumes.
    if (forwarding->isConnectionPaused(session)) {
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetPrimaryColorActive());
      ImGui::TextUnformatted("Connection Paused - Check Headset");
      ImGui::PopStyleColor();
    } else {
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetSuccessActive());
      ImGui::TextUnformatted("Connected to Headset Server");
      ImGui::PopStyleColor();
      ImGui::Spacing();
      if (ImGui::trackedButton("Disconnect Physical Controllers")) forwarding->destroyConnection(session);
      if (calibrating_) {
        // Whole seconds, rounded down: after 2.9 s elapsed is 2 and the text shows 1. The clock
        // runs on during a pause, so the countdown may finish on the first frame after it.
        const int elapsed = static_cast<int>(static_cast<double>(nowNs() - calibrationStartNs_) * 1e-9);
        ImGui::Text("Calibration Countdown (sec): %d", 3 - elapsed);
        if (elapsed >= 3) {
          calibrating_ = false;
          // Only a request; the listen thread consumes it in shouldCalibrate when the next state
          // arrives, so the calibration uses a fresh pose.
          forwarding->calibrationRequested.store(true);
        }
      } else if (ImGui::trackedButton("Calibrate controllers")) {
        calibrating_ = true;
        calibrationStartNs_ = nowNs();
      }
      // The checkbox needs a plain bool to edit, so the service's flag is copied out and written
      // back on each frame of this branch.
      bool move = forwarding->getMoveByThumbsticks();
      ImGui::Checkbox("Move By Thumbsticks", &move);
      forwarding->setMoveByThumbsticks(move);
      if (move) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetErrorActive());
        ImGui::TextUnformatted("Thumbstick movement is enabled. In-game thumbstick actions will be suppressed.");
        ImGui::PopStyleColor();
      }
    }
  } else {
    const std::vector<std::string>& descriptions = adb->getDeviceDescriptions();
    // These pointers refer to the strings of the adb service's own list, so they hold only while
    // that list is unchanged. The refresh button therefore comes after their last use.
    std::vector<const char*> items;
    for (const std::string& d : descriptions) items.push_back(d.c_str());
    ImGui::TextUnformatted("Device");
    ImGui::SameLine(ImGui::GetFontSize() * 8);
    ImGui::Combo("##PickAndroidDevice", &selectedDevice_, items.data(), static_cast<int>(items.size()));
    ImGui::Spacing();
    // Runs on every frame without a connection, which also ends the wake-up that connect started
    // when its port forward or connection attempt failed.
    adb->stopWakingUpHeadset();
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetErrorActive());
    ImGui::TextUnformatted("Not Connected to Headset Server");
    ImGui::PopStyleColor();
    // The queries below take the selected index, which means nothing while the device list is
    // empty.
    if (!items.empty()) {
      const DataForwardingServerInstalledStatus status = adb->getDataForwardingServerInstalledStatus(selectedDevice_);
      switch (status) {
        case DataForwardingServerInstalledStatus::Installed: {
          const bool running = adb->isAppRunning(selectedDevice_, kDataForwardingServerPackage);
          ImGui::PushStyleColor(ImGuiCol_Text, running ? ImGui::StyleColors::GetSuccessActive()
                                                       : ImGui::StyleColors::GetErrorActive());
          ImGui::TextUnformatted(running ? "Headset Server Running" : "Headset Server Not Running");
          ImGui::PopStyleColor();
          ImGui::Spacing();
          if (ImGui::trackedButton("Connect Physical Controllers")) {
            // Connecting to a running server disturbs nothing and goes ahead in this same frame.
            // Launching one ends the application on the headset, so that path goes through the
            // warning first.
            if (running) {
              connectRequested_ = true;
            } else {
              launchWarningRequested_ = true;
            }
          }
          // Reached from the button above or from Yes in the popup. The flag is cleared whatever
          // the outcome, so one click makes one attempt. The running state was queried this frame,
          // so a server started meanwhile is not launched again.
          if (connectRequested_) {
            connect(session, running);
            connectRequested_ = false;
          }
          break;
        }
        case DataForwardingServerInstalledStatus::NotInstalled:
        // A failed installation shares this branch, so the same button serves as the retry.
        case DataForwardingServerInstalledStatus::InstallFailed: {
          const bool failed = status == DataForwardingServerInstalledStatus::InstallFailed;
          ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetErrorActive());
          ImGui::TextUnformatted(failed ? "Server Installation Failed" : "Data Forwarding Server Not Installed");
          ImGui::PopStyleColor();
          if (ImGui::Button("Install Data Forwarding Server")) adb->installApk(selectedDevice_, apkPath_);
          break;
        }
        case DataForwardingServerInstalledStatus::Installing:
          ImGui::PushStyleColor(ImGuiCol_Text, ImGui::StyleColors::GetSuccessMixed());
          ImGui::TextUnformatted("Server Installing...");
          ImGui::PopStyleColor();
          break;
        case DataForwardingServerInstalledStatus::Unknown:
          break;
      }
    }
    if (ImGui::trackedButton("Refresh Device List")) adb->refreshDeviceList();
  }

  ImGui::NewLine();
  ImGui::TextUnformatted("Instructions");
  ImGui::TextWrapped(
      "Note: For complete instructions, please refer to the documentation on the Vexa Developer Center.");
  ImGui::Spacing();
  // TreeNode returns true only while the node is open, and TreePop must be called in just that
  // case; the sections below follow the same pattern.
  if (ImGui::TreeNode("Setting Up")) {
    ImGui::TextWrapped("1. Connect your Lumo device to PC through USB cable.");
    ImGui::TextWrapped(
        "2. Install the data forwarding server by clicking the \"Install Data Forwarding Server\" button. "
        "Alternatively, you could manually install the following APK file onto your device:");
    // A local copy gives InputText the writable buffer it asks for. The size includes the
    // terminator that std::string keeps after its last character, and the read-only flag leaves
    // the text selectable for copying.
    std::string apk = apkPath_.string();
    ImGui::InputText("##apkPath", apk.data(), apk.size() + 1, ImGuiInputTextFlags_ReadOnly);
    ImGui::TextWrapped("3. Make sure the device stays on by turning off the proximity sensor from HBZ.");
    ImGui::TreePop();
  }
  ImGui::Spacing();
  if (ImGui::TreeNode("Connect")) {
    ImGui::TextWrapped(
        "1. Launch the data forwarding server application in the headset. The app can be launched either through "
        "HBZ or from the in-headset app panel (filter by \"unknown sources\"). Make sure that the application is "
        "running and foregrounded, and leave the headset on the desk.");
    ImGui::TextWrapped(
        "2. In the simulator, click the \"connect\" button and wait until the status indicator turns to "
        "\"connected\". Then, move your controllers around and confirm that the simulated controllers are moving as "
        "well.");
    ImGui::TextWrapped("3. If connection failed:");
    // Unindent below must use the same width, or the rest of the section would stay shifted.
    ImGui::Indent(12.0f);
    ImGui::TextWrapped("a. In a command line window, execute:");
    ImGui::InputText(" ", adbCommand, sizeof adbCommand, ImGuiInputTextFlags_ReadOnly);
    ImGui::TextWrapped("b. Double-check that the headset application is running and foregrounded.");
    ImGui::Unindent(12.0f);
    ImGui::TreePop();
  }
  ImGui::Spacing();
  if (ImGui::TreeNode("While Using")) {
    // Matches the four-button test in shouldCalibrate, which repeats at most about once a second
    // while the buttons are held.
    ImGui::TextWrapped("1. Press A+B+X+Y simultaneously to reset controller poses.");
    ImGui::TreePop();
  }
  ImGui::Spacing();
  if (ImGui::TreeNode("Disconnect")) {
    ImGui::TextWrapped(
        "1. Click the \"disconnect\" button, and the status indicator should turn to \"disconnected\" immediately. "
        "Confirm that the control of simulated controllers are given back to keyboard and mouse.");
    ImGui::TextWrapped(
        "2. If disconnection is taking too long, check if the headset application is running and foregrounded.");
    ImGui::TreePop();
  }
}

}  // namespace tessaly
