#pragma once

// The "Inputs" tool window: which simulated devices the keyboard, mouse and
// game controller drive, the movement speed, each hand's input source and the
// controllers' follow mode; the live poses and input values of the headset,
// the controllers or hands; the connection state of the input devices and the
// headset server; and the virtual keyboard's text-entry popup. It owns the
// "Input Bindings" window and shows it on request.

#include <memory>

#include "input_device/sim_locatable_state.h"
#include "input_simulation/sim_input_source_manager.h"
#include "ui_subsystem/sim_instruction_window.h"
#include "ui_subsystem/sim_window.h"
#include "ui_subsystem/sim_window_subsystem.h"

namespace tessaly {

class InputDataWindow : public IWindow {
 public:
  static constexpr const char* WINDOW_ID = "device_input";
  explicit InputDataWindow(std::shared_ptr<IWindowSubsystem> windowSubsystem);

  void update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  const std::shared_ptr<InstructionWindow>& instructionWindow() const { return instructionWindow_; }

 private:
  void renderInputMethodSwitchs(const std::shared_ptr<XrSessionData>& session);
  void populateLocatableState(const LocatableState& state, float columnFactor);
  void populatePose(const XrPosef& pose, float columnFactor);
  void renderHandPoseDropDown(HandType hand);
  void renderInputControlsConnectionState(const std::shared_ptr<XrSessionData>& session);
  void renderSide(const std::shared_ptr<XrSessionData>& session, HandType hand);

  std::weak_ptr<IWindowSubsystem> windowSubsystem_;
  std::shared_ptr<InstructionWindow> instructionWindow_;
};

}  // namespace tessaly
