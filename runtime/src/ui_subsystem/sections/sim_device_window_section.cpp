/*
 * Draws the device settings of the simulator window and writes the user's changes back. Each
 * render takes one copy of the headset's next state, shows it in ImGui widgets, and compares the
 * widget values with that copy to decide what to write. IPD, refresh rate and user presence go to
 * the headset's next state at once, while a picked headset model is only stored, and a notice with
 * an exit button stays up as long as it differs from the running one. The widgets keep no values
 * in the section between frames.
 */
#include "ui_subsystem/sections/sim_device_window_section.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "input_device/sim_device_profile.h"
#include "input_device/sim_headset.h"
#include "sim_format_string.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "telemetry/sim_telemetry_service.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

// The row's widget starts at 8 font sizes and fills the rest of the line.
void widgetColumn() {
  // Call it right after the label, since it continues that line. With a font size of 13 the widget
  // starts at x = 104.
  ImGui::SameLine(8.0f * ImGui::GetFontSize(), -1.0f);
  // The width applies to the next widget only, so each row needs its own call.
  ImGui::SetNextItemWidth(ImGui::GetWindowWidth() - ImGui::GetCursorPosX() - ImGui::GetStyle().FrameRounding);
}

// The index of the rate nearest to `rate` (the first of equally near ones); 0 for short lists.
int nearestRateIndex(const std::vector<float>& rates, float rate) {
  // An empty list also gives 0, so the caller must check for one before indexing.
  if (rates.size() < 2) {
    return 0;
  }
  int best = 0;
  for (int i = 1; i < static_cast<int>(rates.size()); ++i) {
    // The strict comparison keeps the earlier of two equally near rates: with 72 and 90, a rate of
    // 81 is 9 from both and gives index 0.
    if (std::fabs(rates[static_cast<std::size_t>(i)] - rate) < std::fabs(rates[static_cast<std::size_t>(best)] - rate)) {
      best = i;
    }
  }
  return best;
}

}  // namespace

DeviceWindowSection::DeviceWindowSection()
    : IWindowSection("Device", sim_ui_constants::DEVICE_WINDOW_SECTION_PRIORITY, false) {}

void DeviceWindowSection::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* /*frameEndInfo*/) {
  auto instance = session ? session->instanceData() : nullptr;
  const DeviceProfile* profile = instance ? instance->deviceProfile() : nullptr;
  std::shared_ptr<Headset> headset = instance ? instance->getHeadset() : nullptr;
  if (profile == nullptr || !headset) {
    return;
  }
  const Headset::State next = headset->nextState();

  const float minIpd = profile->minIpd() * 1000.0f;
  const float maxIpd = profile->maxIpd() * 1000.0f;
  const float currentIpd = next.ipd * 1000.0f;
  // The state holds metres and the slider millimetres. A value outside the profile's range is
  // clamped here and then differs from currentIpd, so it is reported and written back below even
  // if the user touches nothing. std::clamp needs minIpd <= maxIpd.
  float ipd = std::clamp(currentIpd, minIpd, maxIpd);

  const std::vector<float> rates = profile->displayRefreshRates();
  const float currentRate = next.displayRefreshRate;
  int rateIndex = nearestRateIndex(rates, currentRate);

  const DeviceProfileType running = profile->type();
  DeviceProfileType stored = DeviceProfile::getDeviceProfileType();
  int deviceIndex = device_profile::getDeviceIndex(stored);

  // Name: the headset model of the next start.
  ImGui::Text("Name");
  widgetColumn();
  const std::vector<const char*> names = device_profile::getDeviceNames();
  // A negative index means the stored type is not in the list.
  if (deviceIndex >= 0) {
    if (ImGui::trackedCombo("##PickDevice", &deviceIndex, names.data(), static_cast<int>(names.size()))) {
      stored = device_profile::getProfileByIndex(deviceIndex);
      DeviceProfile::saveDeviceProfileType(stored);
    }
  } else if (ImGui::BeginCombo("##PickDevice", "")) {
    // A stored name that lists no headset: nothing is selected until the user picks one.
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
      if (ImGui::Selectable(names[static_cast<std::size_t>(i)], false)) {
        stored = device_profile::getProfileByIndex(i);
        DeviceProfile::saveDeviceProfileType(stored);
      }
    }
    ImGui::EndCombo();
  }
  // A pick made above has already updated `stored`, so the notice appears in the same frame.
  if (stored != running) {
    ImGui::SameLine();
    ImGui::Text(" (*)");
    const char* runningName = device_profile::getDeviceName(running);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.0f, 1.0f, 0.0f, 1.0f));
    ImGui::TextWrapped(" * Current device is still %s. Device will be switched after relaunch the Simulator",
                       runningName != nullptr ? runningName : "an unknown device");
    ImGui::PopStyleColor();
    ImGui::Text("%s", "");
    ImGui::SetCursorPosX(8.0f * ImGui::GetFontSize());
    if (ImGui::Button("Exit Simulator")) {
      // `session` cannot be null here: the early return covers that case, as the instance comes
      // from it.
      session->requestExitSession();
    }
  }

  ImGui::NewLine();
  ImGui::Text("IPD");
  widgetColumn();
  ImGui::SliderFloat("##IPD", &ipd, minIpd, maxIpd, "%.1f");
  // Exact comparison works because an untouched, in-range slider leaves the very same float.
  // Dragging can report several changes, one per frame in which the value moved.
  if (ipd != currentIpd) {
    TelemetryService::instance()->ipdChanged(currentIpd, ipd);
  }

  ImGui::Text("Refresh Rate");
  widgetColumn();
  std::vector<std::string> rateTexts;
  for (float rate : rates) {
    rateTexts.push_back(formatString("%.0f", static_cast<double>(rate)));
  }
  // The pointers are taken only once rateTexts is complete, because growing that vector could move
  // the strings and leave earlier pointers dangling.
  std::vector<const char*> rateItems;
  for (const auto& text : rateTexts) {
    rateItems.push_back(text.c_str());
  }
  if (!rateItems.empty()) {
    ImGui::trackedCombo("##DisplayRefreshRate", &rateIndex, rateItems.data(), static_cast<int>(rateItems.size()));
  }
  // Without listed rates the current one stands, so nothing is written below.
  const float selectedRate = rates.empty() ? currentRate : rates[static_cast<std::size_t>(rateIndex)];

  ImGui::NewLine();
  ImGui::Text("User Present: ");
  ImGui::SameLine(0.0f, -1.0f);
  bool userPresent = next.userPresent;
  // Each change writes its own fields into the next state in one step: the
  // application (a refresh-rate request) and the input simulation (the
  // head's motion) write other fields of it meanwhile.
  if (ImGui::Checkbox("##user_present", &userPresent)) {
    headset->changeNextState([userPresent](Headset::State& state) { state.userPresent = userPresent; });
  }

  if (ipd != currentIpd) {
    headset->changeNextState([ipd](Headset::State& state) { state.ipd = ipd / 1000.0f; });
  }
  // Also true without a pick when the current rate is not listed: with 72 and 90, a current rate
  // of 80 selects 72 and writes it. Skipping equal values avoids overwriting a rate the
  // application requested after the copy was taken.
  if (selectedRate != currentRate) {
    headset->changeNextState([selectedRate](Headset::State& state) { state.displayRefreshRate = selectedRate; });
  }
}

ExperimentalWindowSection::ExperimentalWindowSection()
    : IWindowSection("Experimental", sim_ui_constants::EXPERIMENTAL_WINDOW_SECTION_PRIORITY, false) {}

}  // namespace tessaly
