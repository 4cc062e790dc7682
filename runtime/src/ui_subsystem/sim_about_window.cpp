/*
 * Draws the About window's contents from process-wide services that are read again on each render,
 * so no path, extension or version text is cached here. The window sets up its layout on the first
 * render and leaves the drawing to the sections below. The extensions section also needs a
 * session, through which it reaches the instance, and shows less without one. The version section
 * works in two stages: init registers its tour steps without a position, and render reports a
 * position under the same step ids.
 */
#include "ui_subsystem/sim_about_window.h"

#include <algorithm>
#include <string>
#include <vector>

#include "input_simulation/sim_input_source_manager.h"
#include "platform/sim_platform_utils.h"
#include "settings/sim_settings_service.h"
#include "sim_api_stack.h"
#include "sim_configuration_registry.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_session_data.h"
#include "ui_subsystem/sim_tour_service.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "ui_subsystem/sim_window_manager.h"
#include "utils/sim_imgui_utils.h"
#include "utils/sim_string_utils.h"

namespace tessaly {

namespace {

// A label and, on the same line, a read-only copy of a path the user can select.
void pathRow(const char* label, const char* id, const std::string& path) {
  ImGui::Spacing();
  ImGui::Text("%s", label);
  ImGui::SameLine(0.0f, -1.0f);
  // InputText wants a writable buffer, so the path is copied; the size passed counts the
  // terminating null too.
  std::string text = path;
  ImGui::InputText(id, text.data(), text.size() + 1, ImGuiInputTextFlags_ReadOnly);
}

}  // namespace

AboutWindow::AboutWindow()
    : IWindow(WINDOW_ID, "About", "Information about Tessaly", ImGui::StyleIcons::About,
              sim_ui_constants::ABOUT_WINDOW_PRIORITY, 0, 0) {}

void AboutWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* /*frameEndInfo*/) {
  // Built here and not in the constructor because the layout takes a shared pointer to this
  // window, and none exists until construction has finished.
  if (!layout_) {
    layout_ = std::make_shared<FlatWindowLayout>(sharedFromThis<IWindow>());
  }
  IWindow::render(session, nullptr);
}

SystemPathWindowSection::SystemPathWindowSection()
    : IWindowSection("System Path", sim_ui_constants::ABOUT_WINDOW_SYSTEM_PATH_PRIORITY, false) {}

void SystemPathWindowSection::render(const std::shared_ptr<XrSessionData>& /*session*/,
                                     const XrFrameEndInfo* /*frameEndInfo*/) {
  ConfigurationRegistry* configuration = ConfigurationRegistry::instance();
  pathRow("Library Path:", "##dlpath", PlatformUtils::getInstance()->currentDynamicLibraryPath().string());
  pathRow("Config Path:", "##config_dir", configuration->getConfigDir());
  pathRow("Persistent Data Path:", "##persist_dir", configuration->getPersistDir());
}

ExtensionsConfigsProfilesWindowSection::ExtensionsConfigsProfilesWindowSection()
    : IWindowSection("Extensions Configs Profiles", sim_ui_constants::ABOUT_WINDOW_EXTENSIONS_CONFIGS_PROFILES_PRIORITY,
                     false) {}

void ExtensionsConfigsProfilesWindowSection::render(const std::shared_ptr<XrSessionData>& session,
                                                    const XrFrameEndInfo* /*frameEndInfo*/) {
  // With no session the instance stays null: the extension list then carries no "Enabled" marks
  // and the profile tree stays empty.
  std::shared_ptr<XrInstanceData> instance = session ? session->instanceData() : nullptr;

  ImGui::Spacing();
  if (ImGui::TreeNode("Supported OpenXR Extensions")) {
    std::vector<std::string> names;
    for (const auto& [name, version] : XrApiStack::getInstance()->getSupportedExtensions()) {
      names.push_back(name);
    }
    // Plain byte order, so upper-case letters sort before lower-case ones.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      ImGui::Text("%s", name.c_str());
      if (instance && instance->isExtensionEnabled(name)) {
        ImGui::SameLine(0.0f, -1.0f);
        ImGui::TextColored(ImGui::StyleColors::GetSuccessActive(), "Enabled");
      }
    }
    ImGui::TreePop();
  }

  ImGui::Spacing();
  if (ImGui::TreeNode("Configuration")) {
    nlohmann::json unified = ConfigurationRegistry::instance()->getUnifiedJson();
    // The telemetry access token is a secret: shown masked.
    const JsonPointer token = "telemetry/access_token"_jp;
    // The order of the tests matters: at() throws on a missing path and get throws on a value that
    // is not a string. An empty token is left alone, so the dump still shows that none is set.
    if (unified.contains(token) && unified.at(token).is_string() && !unified.at(token).get<std::string>().empty()) {
      // Written into the local copy, so the registry keeps the real value. The mask has a fixed
      // length and does not give away the token's.
      unified[token] = "********";
    }
    const std::string text = unified.dump(4);
    for (const auto& line : utils::split(text, "\n")) {
      // Passed as an argument, not as the format, because configuration text may contain percent
      // signs.
      ImGui::Text("%s", line.c_str());
    }
    ImGui::TreePop();
  }

  ImGui::Spacing();
  if (ImGui::TreeNode("Current Interaction Profiles")) {
    PathManager* paths = PathService::instance();
    for (TopLevelPathID id = TopLevelPathID::HandLeft; static_cast<std::int32_t>(id) < kTopLevelPathCount; ++id) {
      const XrPath path = paths->getTopLevelPath(id);
      XrInteractionProfileState state{XR_TYPE_INTERACTION_PROFILE_STATE};
      state.interactionProfile = XR_NULL_PATH;
      // The null path set above gives the row a defined value should the call succeed without
      // writing one. A path whose query fails gets no node.
      if (!instance || XR_FAILED(InputSourceService::instance()->getCurrentInteractionProfile(instance, path, &state))) {
        continue;
      }
      if (ImGui::TreeNode(paths->pathToStringNullable(path).c_str())) {
        ImGui::Text("%s", paths->pathToStringNullable(state.interactionProfile).c_str());
        ImGui::TreePop();
      }
    }
    ImGui::TreePop();
  }
}

VersionWindowSection::VersionWindowSection()
    : IWindowSection("Version Copyright", sim_ui_constants::ABOUT_WINDOW_VERSION, false) {}

// Needs the section to be owned by a shared pointer already, since shared_from_this is handed to
// the steps; the constructor could not do this. The rectangles start empty, and render reports to
// the same ids.
void VersionWindowSection::init() {
  struct Step {
    const char* id;
    const char* text;
    int priority;
  };
  static constexpr Step kSteps[] = {
      {DOC_TOUR_STEP, "To learn more about Tessaly please click here to visit our documentation to explore more.", 200},
      {VERSION_TOUR_STEP,
       "Check your Simulator version, make sure it is the latest and match the Ombrix OS version.", 100},
  };
  for (const Step& step : kSteps) {
    // Before registration the section has no window id, so no window is found.
    std::shared_ptr<IWindow> window = WindowService::instance()->getWindowById(windowId_);
    TourService::instance()->registerTourStep(std::make_shared<TourStep>(
        step.id, step.text, ImVec2(), ImRect(), step.priority, window, shared_from_this()));
  }
}

void VersionWindowSection::render(const std::shared_ptr<XrSessionData>& /*session*/,
                                  const XrFrameEndInfo* /*frameEndInfo*/) {
  ImGui::Text("Tessaly");
  ImGui::Text("Version %s", SettingsService::instance()->getVersion().c_str());
  // The call carries just the step's id and no rectangle, and stands directly behind the text the
  // step is about; keep the two together.
  TourService::instance()->setRect(VERSION_TOUR_STEP);
  ImGui::NewLine();
  ImGui::Text("Copyright (c) Vexa Labs. All rights reserved.");
  ImGui::Text("Use of Tessaly is subject to its license terms.");
  ImGui::NewLine();
  // True only in the frame of the click, so one click opens the page once.
  if (ImGui::Button("Link to Online Documentation")) {
    PlatformUtils::getInstance()->openUrl(sim_ui_constants::DOCUMENTATION_URL);
  }
  TourService::instance()->setRect(DOC_TOUR_STEP);
}

}  // namespace tessaly
