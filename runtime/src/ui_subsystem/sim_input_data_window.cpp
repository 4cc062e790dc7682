/*
 * Shows the simulated devices' state and lets the user change it. The values come from
 * process-wide services on each frame; a widget edits a local copy, and a setter is called only
 * when the widget reports a change, so the services stay the single owner of the state. Rendering
 * goes from device selection and movement speed through input sources and the state of headset and
 * hands to connection status. The virtual keyboard popup is separate and belongs to update. What
 * this window owns itself is the instruction window, which it shows, hides and draws.
 */
#include "ui_subsystem/sim_input_data_window.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "data_forwarding/sim_data_forwarding_service.h"
#include "input_device/sim_controller_service.h"
#include "input_device/sim_headset.h"
#include "input_device/sim_palmo_controller.h"
#include "input_device/sim_virtual_keyboard_service.h"
#include "input_simulation/sim_device_simulation.h"
#include "input_simulation/sim_input_simulation_manager.h"
#include "input_simulation/sim_quaternion.h"
#include "settings/sim_settings_service.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_session_data.h"
#include "sim_virtual_keyboard_data.h"
#include "time/sim_time.h"
#include "tracking/body/sim_xrbody_service.h"
#include "tracking/eye/sim_xreye_service.h"
#include "tracking/face/sim_xrface_service.h"
#include "tracking/hands/sim_hand_data_service.h"
#include "ui_subsystem/sim_ui_constants.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly {

namespace {

using DeviceType = IWindowSubsystem::InputDeviceType;

XrHandEXT handExt(HandType hand) { return hand == HandType::Left ? XR_HAND_LEFT_EXT : XR_HAND_RIGHT_EXT; }
const char* sideName(HandType hand) { return hand == HandType::Left ? "Left" : "Right"; }

// Looked up on each call, so the rows follow a change of the ImGui style.
ImVec4 normalColor() { return ImGui::GetStyle().Colors[ImGuiCol_Text]; }

// The row name, then the value at the value column when there is one.
void valueRow(const char* name, const char* value, bool highlighted, float column) {
  const ImVec4 color = highlighted ? ImGui::StyleColors::GetSuccessActive() : normalColor();
  ImGui::TextColored(color, "%s", name);
  // A null value leaves the name standing alone, which is how the press and analog rows show an
  // idle input.
  if (value != nullptr) {
    ImGui::SameLine(column);
    ImGui::TextColored(color, "%s", value);
  }
}

void pressRow(const char* name, const char* kind, const char* state, float value, float column) {
  char label[64];
  std::snprintf(label, sizeof(label), "%s (%s)", name, kind);
  // The limit itself does not count as pressed: 0.6 highlights "X (Press)" and adds "Pressed",
  // while 0.5 leaves the plain name.
  valueRow(label, value > 0.5f ? state : nullptr, value > 0.5f, column);
}

void analogRow(const char* name, float value, float column) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  // The unrounded value is tested, so 0.04 is highlighted although its text reads "0.0".
  valueRow(name, value != 0.0f ? text : nullptr, value != 0.0f, column);
}

void proximityRow(const char* name, float value, float column) {
  // Unlike the other rows this one shows a value in both states, since "FAR" is information too.
  valueRow(name, value != 0.0f ? "NEAR" : "FAR", value != 0.0f, column);
}

void controllerRows(const OmbrixPalmoController::State& state, HandType hand, float column) {
  const bool left = hand == HandType::Left;
  // The same two state fields serve both controllers; only the names differ, X and Y on the left,
  // A and B on the right.
  pressRow(left ? "X" : "A", "Press", "Pressed", state.button1Click, column);
  pressRow(left ? "X" : "A", "Touch", "Touched", state.button1Touch, column);
  pressRow(left ? "Y" : "B", "Press", "Pressed", state.button2Click, column);
  pressRow(left ? "Y" : "B", "Touch", "Touched", state.button2Touch, column);
  // The menu button's row belongs to the left controller alone.
  if (left) {
    pressRow("Menu", "Press", "Pressed", state.menuClick, column);
  }
  analogRow("Squeeze (Press)", state.squeezeValue, column);
  analogRow("Trigger (Press)", state.triggerValue, column);
  pressRow("Trigger", "Touch", "Touched", state.triggerTouch, column);
  pressRow("Thumbstick", "Press", "Pressed", state.thumbstickClick, column);
  pressRow("Thumbstick", "Touch", "Touched", state.thumbstickTouch, column);
  analogRow("Thumbstick X", state.thumbstick.x, column);
  analogRow("Thumbstick Y", state.thumbstick.y, column);
  pressRow("Thumbrest", "Touch", "Touched", state.thumbrestTouch, column);
  analogRow("Index Trigger Curl", state.triggerCurl, column);
  analogRow("Index Trigger Slide", state.triggerSlide, column);
  proximityRow("Index Finger Near Trigger", state.triggerProximity, column);
  analogRow("Stylus Force", state.stylusForce, column);
  analogRow("Thumb Rest Force", state.thumbrestForce, column);
  proximityRow("Thumb Near Touchpad", state.thumbProximity, column);
  analogRow("Trigger Force", state.triggerForce, column);
  // The pulse's start counts from the system start time, so that is added back before the current
  // time is taken off. The sum is in nanoseconds and is scaled to seconds. A pulse started at 2.0
  // s for 0.5 s has 0.2 s left at 2.3 s; once the result is zero or less the row reads "OFF".
  const double remaining =
      static_cast<double>(XrTimeImpl::systemStartTime_.nanoseconds() + state.hapticStartTime + state.hapticDuration -
                          XrTimeImpl::now().nanoseconds()) *
      1e-9;
  if (remaining > 0.0) {
    char text[96];
    std::snprintf(text, sizeof(text), "Freq %.1f, Amp %.1f, Time %.1f", state.hapticFrequency, state.hapticAmplitude,
                  remaining);
    valueRow("Haptic Vibrate", text, true, column);
  } else {
    valueRow("Haptic Vibrate", "OFF", false, column);
  }
}

}  // namespace

InputDataWindow::InputDataWindow(std::shared_ptr<IWindowSubsystem> windowSubsystem)
    : IWindow(WINDOW_ID, "Inputs", "Select and inspect the state of simulated device inputs, and input controls.",
              ImGui::StyleIcons::InputBindings, sim_ui_constants::INPUT_DATA_WINDOW_PRIORITY, 0, 0),
      windowSubsystem_(std::move(windowSubsystem)),
      instructionWindow_(std::make_shared<InstructionWindow>()) {
  // Stays closed until the user presses the binding details button.
  instructionWindow_->setVisible(false);
}

void InputDataWindow::render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* /*frameEndInfo*/) {
  InputSimulationManager* simulation = InputSimulationService::instance();
  InputSourceManager* sources = InputSourceService::instance();
  const InputSource leftSource = sources->getInputSource(HandType::Left);
  const InputSource rightSource = sources->getInputSource(HandType::Right);

  // 1. The devices the keyboard, mouse and game controller drive.
  ImGui::TextUnformatted("Active Inputs: ");
  struct DeviceBox {
    DeviceType type;
    const char* label;
  };
  const std::array<DeviceBox, 3> boxes{{
      {DeviceType::Headset, "Headset    "},
      {DeviceType::LeftDevice, leftSource == InputSource::Hands ? "Hand (L)    " : "Controller (L)    "},
      {DeviceType::RightDevice, rightSource == InputSource::Hands ? "Hand (R)" : "Controller (R)"},
  }};
  for (const DeviceBox& box : boxes) {
    ImGui::SameLine();
    // The device's enum value is its bit position in the set, so the two numberings must agree.
    bool active = simulation->activeInputDevices().test(static_cast<std::size_t>(box.type));
    // True only in the frame in which the box is toggled, so the setter is not called on frames
    // without a click.
    if (ImGui::Checkbox(box.label, &active)) {
      simulation->setInputDeviceActive(box.type, active);
    }
  }
  // 2.
  ImGui::TextWrapped("  * Use Bracket keys or DPAD Up/Down to cycle the devices");
  ImGui::NewLine();
  // 3. Movement speed.
  ImGui::TextUnformatted("Movement Speed: ");
  ImGui::SameLine();
  float speed = simulation->getMovementSpeed();
  // The range starts at 0.1 and not at 0, so sliding to the left end slows movement without
  // stopping it.
  if (ImGui::SliderFloat("##movementSpeed", &speed, 0.1f, 10.0f, "%.1f")) {
    simulation->setMovementSpeed(speed);
  }
  ImGui::NewLine();
  // 4. Input sources and the controllers' follow mode.
  renderInputMethodSwitchs(session);
  // 5. The headset.
  if (ImGui::CollapsingHeader("Headset")) {
    std::shared_ptr<Headset> headset;
    if (auto instance = session ? session->instanceData() : nullptr) {
      headset = instance->getHeadset();
    }
    // With no session, instance or headset a default state is drawn, so the rows stay in place.
    populateLocatableState(headset ? headset->currentState().location : LocatableState{}, 10.0f);
  }
  // 6, 7. Each side: the hand or the controller.
  renderSide(session, HandType::Left);
  renderSide(session, HandType::Right);
  // 8.
  if (ImGui::CollapsingHeader("Input Controls", ImGuiTreeNodeFlags_DefaultOpen)) {
    renderInputControlsConnectionState(session);
  }
  // 9. Recorded movement, once the session has a body, face or eye tracker.
  XrBodyService* body = XrBodyService::instance();
  // One active tracker of the three is enough to show the section.
  if (body->isBodyTrackingActive(session) || XrFaceService::instance()->isFaceTrackingActive(session) ||
      XrEyeService::instance()->isEyeTrackingActive(session)) {
    if (ImGui::CollapsingHeader("Movement Tracking Controls")) {
      bool sync = body->isSyncHeadsetPose();
      if (ImGui::Checkbox(" Sync headset with movement tracking ", &sync)) {
        body->syncHeadsetPose(sync);
      }
      // Starts body, face and eye playback together, whichever tracker made the section appear.
      if (ImGui::Button(" Play random movement ")) {
        body->playRandomMovement();
        XrFaceService::instance()->playRandomMovement();
        XrEyeService::instance()->playRandomMovement();
      }
    }
  }
}

void InputDataWindow::renderSide(const std::shared_ptr<XrSessionData>& /*session*/, HandType hand) {
  // Asked for again instead of passed in by render, whose own reading was taken before the source
  // combos were drawn.
  const InputSource source = InputSourceService::instance()->getInputSource(hand);
  const bool left = hand == HandType::Left;
  if (source == InputSource::Hands) {
    if (ImGui::CollapsingHeader(left ? "Hand (L)" : "Hand (R)")) {
      // A wrist pose comes without validity flags, so it is printed as it is and not through
      // populateLocatableState.
      populatePose(HandDataService::instance()->getWristPose(handExt(hand)), 10.0f);
      renderHandPoseDropDown(hand);
    }
    return;
  }
  std::string header = left ? "Controller (L)" : "Controller (R)";
  if (source == InputSource::None) {
    // A disconnected side still gets its rows. The header text is also its ImGui id, so the open
    // or closed state is remembered separately for the two wordings.
    header += " - Disconnected";
  }
  if (ImGui::CollapsingHeader(header.c_str())) {
    PathManager* paths = PathService::instance();
    auto controller = ControllerService::instance()->getController<OmbrixPalmoController>(
        paths->getTopLevelPath(left ? TopLevelPathID::HandLeft : TopLevelPathID::HandRight));
    // If no controller of this type is found for the path, the rows are drawn from a default
    // state.
    const OmbrixPalmoController::State state = controller ? controller->currentState() : OmbrixPalmoController::State{};
    populateLocatableState(state.location, 10.0f);
    // This helper wants the column in pixels, while populateLocatableState above multiplies the
    // factor by the font size itself.
    controllerRows(state, hand, 10.0f * ImGui::GetFontSize());
  }
}

void InputDataWindow::renderInputMethodSwitchs(const std::shared_ptr<XrSessionData>& session) {
  // The position in this list is cast to and from InputSource, so the order must match the enum:
  // picking "Hand" passes value 1.
  static const char* const kSources[] = {"Controller", "Hand", "None"};
  const float frameRounding = ImGui::GetStyle().FrameRounding;
  for (HandType hand : {HandType::Left, HandType::Right}) {
    const std::string text = std::string(sideName(hand)) + " Input";
    ImGui::TextUnformatted(text.c_str());
    ImGui::SameLine(8.0f * ImGui::GetFontSize());
    // Stretches the combo to the window's right edge less the corner rounding: in a 400-pixel
    // window with the cursor at 128 and a rounding of 4 it is 268 wide.
    ImGui::SetNextItemWidth(ImGui::GetWindowWidth() - ImGui::GetCursorPosX() - frameRounding);
    int current = static_cast<int>(InputSourceService::instance()->getInputSource(hand));
    // Keeps the index inside the three names. This affects only what the combo shows; the stored
    // source is untouched until the user picks an entry.
    if (current < 0 || current > 2) {
      current = 0;
    }
    if (ImGui::trackedCombo(("##" + text).c_str(), &current, kSources, 3)) {
      InputSourceService::instance()->setInputSource(session, static_cast<InputSource>(current), hand);
    }
  }
  ImGui::NewLine();
  ImGui::TextUnformatted("Controllers Follow: ");
  ImGui::SameLine(8.0f * ImGui::GetFontSize());
  ImGui::SetNextItemWidth(ImGui::GetWindowWidth() - ImGui::GetCursorPosX() - frameRounding);
  static const char* const kFollow[] = {"Head", "Body"};
  SettingsService* settings = SettingsService::instance();
  // The setting is a flag and the combo wants an index: 0 is "Head", 1 is "Body", and the
  // comparison below turns it back.
  int follow = settings->getUseBodyLockedControllerMode() ? 1 : 0;
  if (ImGui::trackedCombo("##body_lock_controllers", &follow, kFollow, 2)) {
    settings->setUseBodyLockedControllerMode(follow == 1);
  }
  ImGui::NewLine();
}

// Four flags are checked one by one, so a device with a valid position and no velocity shows the
// one and "<invalid>" for the other.
void InputDataWindow::populateLocatableState(const LocatableState& state, float columnFactor) {
  const float column = columnFactor * ImGui::GetFontSize();
  auto row = [column](const char* name, bool valid, const XrVector3f& value) {
    ImGui::TextUnformatted(name);
    ImGui::SameLine(column);
    if (valid) {
      ImGui::Text("(%.3f, %.3f, %.3f)", value.x, value.y, value.z);
    } else {
      ImGui::TextUnformatted("<invalid>");
    }
  };
  row("Position", state.positionValid, state.pose.position);
  // The angles are computed before the flag is looked at, but they are shown only when it is set.
  row("Orientation", state.orientationValid, XrQuaternionfImpl(state.pose.orientation).getEulerAngles());
  row("LinearVelocity", state.linearVelocityValid, state.linearVelocity);
  row("AngularVelocity", state.angularVelocityValid, state.angularVelocity);
}

void InputDataWindow::populatePose(const XrPosef& pose, float columnFactor) {
  const float column = columnFactor * ImGui::GetFontSize();
  ImGui::TextUnformatted("Position");
  ImGui::SameLine(column);
  ImGui::Text("(%.3f, %.3f, %.3f)", pose.position.x, pose.position.y, pose.position.z);
  // Shown as Euler angles like the row in populateLocatableState, so hands and controllers can be
  // compared directly.
  const XrVector3f angles = XrQuaternionfImpl(pose.orientation).getEulerAngles();
  ImGui::TextUnformatted("Orientation");
  ImGui::SameLine(column);
  ImGui::Text("(%.3f, %.3f, %.3f)", angles.x, angles.y, angles.z);
}

void InputDataWindow::renderHandPoseDropDown(HandType hand) {
  HandDataService* hands = HandDataService::instance();
  const std::string side = sideName(hand);
  ImGui::TextUnformatted((side + " Hand Pose").c_str());
  ImGui::SameLine();
  const std::string current = hands->getHandGesture(handExt(hand));
  // True only while the list is open, and EndCombo may be called only then. The side in the id
  // keeps the two hands' combos apart.
  if (ImGui::BeginCombo(("##Hand Pose " + side).c_str(), current.c_str())) {
    for (const std::string& name : HandSimulation::GestureNames) {
      const bool selected = name == current;
      if (ImGui::Selectable(name.c_str(), selected)) {
        hands->setHandGesture(handExt(hand), name, false);
      }
      if (selected) {
        // Puts the keyboard focus on the current gesture when the list opens, so arrow keys start
        // from there.
        ImGui::SetItemDefaultFocus();
      }
    }
    ImGui::EndCombo();
  }
}

void InputDataWindow::renderInputControlsConnectionState(const std::shared_ptr<XrSessionData>& session) {
  InputSimulationManager* simulation = InputSimulationService::instance();
  const ImVec4 success = ImGui::StyleColors::GetSuccessActive();
  const ImVec4 error = ImGui::StyleColors::GetErrorActive();
  const bool focused = simulation->isWindowFocused();
  const bool gamepad = simulation->isGamepadConnected();
  // Focus outweighs the gamepad's own state: a connected gamepad is reported in the error colour
  // when the window has no focus, because its input is lost as well.
  if (focused) {
    ImGui::TextColored(success, "Keyboard + Mouse are Connected");
    if (gamepad) {
      ImGui::TextColored(success, "Xbox Game Controller Connected");
    } else {
      ImGui::TextColored(error, "Xbox Game Controller is not Connected");
    }
  } else {
    ImGui::TextColored(error, "Keyboard + Mouse input lost focus");
    if (gamepad) {
      ImGui::TextColored(error, "Xbox Game Controller input lost focus");
    } else {
      ImGui::TextColored(error, "Xbox Game Controller is not Connected");
    }
  }
  DataForwardingService* forwarding = DataForwardingService::instance();
  if (forwarding->hasConnection(session)) {
    // Asked only once a connection exists; a paused one gets its own colour, apart from success
    // and error.
    if (forwarding->isConnectionPaused(session)) {
      ImGui::TextColored(ImGui::StyleColors::GetPrimaryColorActive(), "Connection Paused - Check Headset");
    } else {
      ImGui::TextColored(success, "Connected to Headset Server");
    }
  } else {
    ImGui::TextColored(error, "Not connected to Headset Server");
    ImGui::Spacing();
  }
  ImGui::NewLine();
  // Read before the button, so the caption and the toggle work from the same state.
  const bool shown = instructionWindow_->isVisible();
  if (ImGui::Button(shown ? " Hide Binding Details " : " View Binding Details ")) {
    instructionWindow_->setVisible(!shown);
  }
  // Visibility is read again here, so a click on the button takes effect in this frame. The result
  // of renderWindow is stored back, which is how closing the window itself hides it.
  if (instructionWindow_->isVisible()) {
    instructionWindow_->setVisible(renderWindow(instructionWindow_, session, nullptr));
  }
}

void InputDataWindow::update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* /*frameEndInfo*/) {
  VirtualKeyboardService* keyboards = VirtualKeyboardService::instance();
  if (keyboards->isVirtualKeyboardVisible(session)) {
    // ImGui takes the id from "###" on, so this name and the titled one passed to BeginPopupModal
    // mean the same popup.
    ImGui::OpenPopup("###Keyboard");
  }
  // Applied the first time only, so a size the user drags the popup to is kept.
  ImGui::SetNextWindowSize(ImVec2(900.0f, 300.0f), ImGuiCond_Once);
  if (!ImGui::BeginPopupModal("Virtual Keyboard###Keyboard", nullptr, 0)) {
    // EndPopup must not be called when the popup did not begin, so this leaves at once.
    return;
  }
  auto keyboard = keyboards->getVirtualKeyboard(session);
  // Fetched from the keyboard on each update, so the field shows text that changed elsewhere.
  // Without a keyboard the popup is still drawn, with a default text, and its buttons other than
  // "Close" do nothing.
  XrVirtualKeyboardVEXAData::Text text = keyboard ? keyboard->getExistingText() : XrVirtualKeyboardVEXAData::Text{};
  ImGui::TextUnformatted("Input Text: ");
  if (ImGui::IsWindowAppearing()) {
    // Applies to the next widget, so it must stay directly before the text field.
    ImGui::SetKeyboardFocusHere();  // the user can type at once
  }
  // The widget stands first in the condition so that it is drawn even without a keyboard; the same
  // holds for the two buttons below. An edit is passed on in the frame it is made, without waiting
  // for "Enter".
  if (ImGui::InputTextWithHint("##text", "Enter text", text.data(), text.size()) && keyboard) {
    keyboard->commitText(text);
  }
  ImGui::SameLine();
  if (ImGui::Button("Clear All") && keyboard) {
    keyboard->clearAllText();
  }
  ImGui::SameLine();
  if (ImGui::Button("Enter") && keyboard) {
    keyboard->enterData();
  }
  if (ImGui::Button("Close")) {
    // Closing the popup is not enough: while the keyboard counts as visible, the next update would
    // open it again, so the keyboard is hidden first.
    if (keyboard) {
      XrVirtualKeyboardModelVisibilitySetInfoVEXA hide{XR_TYPE_VIRTUAL_KEYBOARD_MODEL_VISIBILITY_SET_INFO_VEXA};
      hide.next = nullptr;
      hide.visible = XR_FALSE;
      keyboard->setVisibility(&hide);
    }
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace tessaly
