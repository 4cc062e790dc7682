#include "telemetry/sim_telemetry_window_consent_section.h"

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <optional>
#include <string>

#include "telemetry/sim_telemetry_service.h"
#include "ui_subsystem/sim_ui_constants.h"

namespace tessaly {

namespace {

constexpr const char* kConsentPopupId = "###TelemetryConsentModal";
constexpr const char* kConsentPopupLabel = "Help improve Tessaly###TelemetryConsentModal";

const std::string& introductionText() {
  static const std::string text =
      "Tessaly is a free tool, available to everybody to download and use.\n"
      "We have many features planned to improve it, and we need your help to prioritize them.\n"
      "\n"
      "You can help us prioritize by opting in to share additional usage data with us.\n"
      "\n"
      "With your opt-in, additional usage data is shared, including your app activity, how long you use the app, "
      "and crash analytics.\n"
      "\n"
      "This keeps Tessaly available to everybody without requiring sign-in.\n";
  return text;
}

const std::string& optOutText() {
  static const std::string text =
      "\nYou can also opt out now, or opt out later by changing your preference in the \"Telemetry\" panel.\n";
  return text;
}

const std::string& closingText() {
  static const std::string text = "\nThank you for your help!\n\n- The Tessaly team at Vexa Labs";
  return text;
}

// A label and, on the same line, a read-only copy of a value the user can select.
void valueRow(const char* label, const std::string& value) {
  ImGui::Text("%s", label);
  ImGui::SameLine(0.0f, -1.0f);
  std::string text = value;
  const std::string id = std::string("##") + label;
  ImGui::InputText(id.c_str(), text.data(), text.size() + 1, ImGuiInputTextFlags_ReadOnly);
}

}  // namespace

const char* TelemetryWindowConsentSection::introduction() { return introductionText().c_str(); }
const char* TelemetryWindowConsentSection::optOutNote() { return optOutText().c_str(); }
const char* TelemetryWindowConsentSection::closing() { return closingText().c_str(); }

TelemetryWindowConsentSection::TelemetryWindowConsentSection()
    : IWindowSection("Telemetry", sim_ui_constants::TELEMETRY_CONSENT_WINDOW_SECTION_PRIORITY, false) {}

void TelemetryWindowConsentSection::update(const std::shared_ptr<XrSessionData>& /*session*/,
                                           const XrFrameEndInfo* /*frameEndInfo*/) {
  TelemetryManager* telemetry = TelemetryService::instance();
  // The modal is drawn before the check that opens it, so that it first
  // appears on the frame after the one that opened it: on the very first UI
  // frame the tool windows are still being created, and a modal begun before
  // them would have them placed behind a modal that is not active yet.
  // 570 pixels wide and at least 350 high, growing to fit the text so that
  // the two buttons are always in view, whatever the UI font's size.
  ImGui::SetNextWindowSize(ImVec2(570.0f, 0.0f), ImGuiCond_Once);
  ImGui::SetNextWindowSizeConstraints(ImVec2(570.0f, 350.0f), ImVec2(570.0f, FLT_MAX));
  if (ImGui::BeginPopupModal(kConsentPopupLabel, nullptr, 0)) {
    const std::string text = introductionText() + optOutText() + closingText();
    ImGui::TextWrapped("%s", text.c_str());
    if (ImGui::Button("Share Additional Data")) {
      telemetry->setFullConsent(true);
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine(0.0f, -1.0f);
    if (ImGui::Button("Do Not Share Data")) {
      telemetry->setFullConsent(false);
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  if (consentChecked_) {
    return;
  }
  // Another pop-up is showing: ask on a later frame.
  if (ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId)) {
    return;
  }
  consentChecked_ = true;
  if (telemetry->shouldRequestConsent()) {
    ImGui::OpenPopup(kConsentPopupId, ImGuiPopupFlags_NoOpenOverExistingPopup);
  }
}

void TelemetryWindowConsentSection::render(const std::shared_ptr<XrSessionData>& /*session*/,
                                           const XrFrameEndInfo* /*frameEndInfo*/) {
  TelemetryManager* telemetry = TelemetryService::instance();
  const float height = std::floor(ImGui::GetTextLineHeightWithSpacing() * 2.0f);
  ImGui::BeginChild("right_side", ImVec2(ImGui::GetContentRegionAvail().x, height), true);
  if (telemetry->isTelemetryDisabled()) {
    ImGui::Text("Telemetry is disabled.");
  } else {
    bool full = telemetry->isFullConsent();
    if (ImGui::Checkbox("Share Additional Data", &full)) {
      telemetry->setFullConsent(full);
    }
  }
  ImGui::EndChild();

  const std::string text = introductionText() + closingText();
  ImGui::TextWrapped("%s", text.c_str());

  ImGui::NewLine();
  ImGui::Text("Identifiable Information");
  ImGui::Separator();
  valueRow("Session ID", telemetry->getSessionId());
  valueRow("Runtime Version", telemetry->getRuntimeVersion());
  valueRow("Developer ID", telemetry->getMachineId());
  valueRow("Machine OS", telemetry->getMachineOs());
  if (std::optional<std::string> name = telemetry->getConsentedAppName()) {
    valueRow("App Name", *name);
  }
  if (std::optional<std::string> version = telemetry->getConsentedAppVersion()) {
    valueRow("App Version", *version);
  }
  valueRow("Engine Name", telemetry->getEngineName());
  valueRow("Engine Version", telemetry->getEngineVersion());
  valueRow("Api Version", telemetry->getApiVersion());
}

}  // namespace tessaly
