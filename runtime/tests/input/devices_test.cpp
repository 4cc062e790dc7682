// Simulated devices and their registry, headset models and render models.

#include <cmath>
#include <cstring>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_hand.h"
#include "input_test_support.h"
#include "sim_configuration_registry.h"
#include "sim_render_model_service.h"
#include "time/sim_time.h"

namespace tessaly::test {
namespace {

// Exercises the runtime's simulated devices, headset models and render models by calling their
// classes directly in the test process. The InputTest fixture supplies the registered left
// controller, hand paths, log capture and instances. Device tests follow one path: copy
// nextState(), change the copy, hand it to updateState(), then call update(), which makes it
// current and, on a headset, queues events on the bound instance. The controller service,
// configuration registry and render model service are reached through instance(), so a test sees
// what the fixture or an earlier step put there. The constant turns degrees into the radians
// OpenXR uses.
constexpr float kDegree = 3.14159265358979323846f / 180.0f;

class DevicesTest : public InputTest {};

TEST_F(DevicesTest, RegistrationKeepsOneDeviceOfEachKindPerTopLevelPath) {
  ControllerService* controllers = ControllerService::instance();
  // The fixture has already put left_ on this path, so a second controller of the same type must
  // be refused.
  EXPECT_EQ(controllers->registerController(leftHand_, std::make_shared<OmbrixPalmoController>(HandType::Left)),
            XR_ERROR_RUNTIME_FAILURE);
  // What typeid(...).name() returns differs between compilers, so the expected message is built
  // from the same call instead of a literal.
  const std::string type = typeid(OmbrixPalmoController).name();
  EXPECT_TRUE(logs_.contains("Attempting to register a controller of type " + type +
                             " on a path \"/user/hand/left\" with an already registered controller of overlapping type " +
                             type + "."));
  // A Hand is another kind of device, so it can share the path with the controller.
  EXPECT_EQ(controllers->registerController(leftHand_, std::make_shared<Hand>(XR_HAND_LEFT_EXT)), XR_SUCCESS);
  // A well-formed path is not enough: this one lies below a top-level path, and devices hang on
  // the top-level path itself.
  EXPECT_EQ(controllers->registerController(path("/user/hand/left/input/trigger/value"),
                                            std::make_shared<Hand>(XR_HAND_LEFT_EXT)),
            XR_ERROR_PATH_INVALID);
  EXPECT_EQ(controllers->registerController(0x7777777, std::make_shared<Hand>(XR_HAND_LEFT_EXT)), XR_ERROR_PATH_INVALID);
  EXPECT_EQ(controllers->getController<Headset>(rightHand_), nullptr);
  // The left controller and one Hand make two; none of the refused registrations may leave an
  // entry behind.
  EXPECT_EQ(controllers->getControllers(leftHand_).size(), 2u);
  // The refused registration at the top must not have replaced the fixture's controller either.
  EXPECT_EQ(controllers->getController<OmbrixPalmoController>(leftHand_), left_);
}

TEST_F(DevicesTest, HeadsetRaisesRefreshRateAndPresenceEventsOfEnabledExtensions) {
  // The same changes run with and without the extensions; the second round shows that the events
  // depend on what the instance enabled and not on the state change alone.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "extensions enabled" : "no extensions");
    std::vector<const char*> extensions;
    if (enabled) {
      extensions = {"XR_QV_display_refresh_rate", "XR_QV_common_events"};
    }
    auto instance = makeInstance(extensions);
    Headset headset(instance);
    // Empties the queue of whatever was raised during set-up, so that the count below covers the
    // two changes made here.
    while (instance->popEvent()) {
    }
    Headset::State state = headset.nextState();
    state.displayRefreshRate = 90.0f;
    headset.updateState(state);
    headset.update();
    // This update has no new state behind it and must stay silent; if it repeated the rate event,
    // the total would be three instead of two.
    headset.update();
    state = headset.nextState();
    state.userPresent = false;
    headset.updateState(state);
    headset.update();

    std::vector<XrEventImpl> events;
    while (auto event = instance->popEvent()) {
      events.push_back(*event);
    }
    if (!enabled) {
      EXPECT_TRUE(events.empty());
    } else {
      // Asserted, because the lines below index both events.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].type(), XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV);
      // 24 bytes on a 64-bit build: a 4-byte type, 4 of padding, an 8-byte next pointer and two
      // 4-byte floats.
      EXPECT_EQ(events[0].size(), 24u);
      XrEventDataDisplayRefreshRateChangedQV rate{};
      std::memcpy(&rate, events[0].data(), sizeof(rate));
      EXPECT_EQ(rate.fromDisplayRefreshRate, 72.0f);
      EXPECT_EQ(rate.toDisplayRefreshRate, 90.0f);
      EXPECT_EQ(static_cast<int>(events[1].type()), 1000075000);
      EXPECT_EQ(events[1].size(), 24u);
      // Starts at a value that is neither true nor false, so a 0 afterwards must have come from
      // the event.
      std::uint32_t present = 7;
      // The payload follows the type, its padding and the next pointer, hence offset 16.
      std::memcpy(&present, events[1].data() + 16, sizeof(present));
      EXPECT_EQ(present, 0u);
    }
    InstanceHandles::destroyHandle(instance->getHandle());
  }
}

// An application that makes a new instance before it destroys the old one (a
// loader that allows two at once): the headset serves the oldest instance
// still alive, then the newer one once the old one is gone.
TEST_F(DevicesTest, HeadsetServesTheOldestLiveInstanceOfThoseBoundToIt) {
  const std::vector<const char*> extensions = {"XR_QV_display_refresh_rate"};
  auto first = makeInstance(extensions);
  auto second = makeInstance(extensions);
  Headset headset(first);
  headset.bindInstance(second);
  headset.bindInstance(first);  // bound once only
  // Takes one rate change through the whole path, from copied state to queued event. Each call
  // below passes a rate that differs from the one before it, so there is a change to report.
  auto changeRate = [&headset](float rate) {
    Headset::State state = headset.nextState();
    state.displayRefreshRate = rate;
    headset.updateState(state);
    headset.update();
  };
  // Counting empties the queue, so a second call counts what arrived since the first. Events of
  // other types are dropped uncounted.
  auto rateEvents = [](const std::shared_ptr<XrInstanceData>& instance) {
    int count = 0;
    while (auto event = instance->popEvent()) {
      count += event->type() == XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV ? 1 : 0;
    }
    return count;
  };
  // Called for the emptying alone; the counts of events from set-up are ignored.
  rateEvents(first);
  rateEvents(second);

  changeRate(90.0f);
  // One event, although first was handed to the headset twice; a double binding would show up as
  // two.
  EXPECT_EQ(rateEvents(first), 1);
  EXPECT_EQ(rateEvents(second), 0);

  // Destroying the handle and dropping the test's own pointer ends the test's hold on the first
  // instance, so the next change has to reach the second.
  InstanceHandles::destroyHandle(first->getHandle());
  first.reset();
  changeRate(72.0f);
  // One and not two: the change to 90 happened while the first instance was being served and is
  // not delivered late.
  EXPECT_EQ(rateEvents(second), 1);
  InstanceHandles::destroyHandle(second->getHandle());
}

TEST_F(DevicesTest, EyePosesAndEulerAngles) {
  Headset::State state;
  // The eyes sit half the distance to either side of the centre: 0.06 gives x = -0.03 on the left
  // and 0.03 on the right.
  state.ipd = 0.06f;
  auto poses = state.computeViewPoses();
  EXPECT_FLOAT_EQ(poses[0].position.x, -0.03f);
  EXPECT_FLOAT_EQ(poses[1].position.x, 0.03f);
  EXPECT_FLOAT_EQ(poses[0].orientation.w, 1.0f);
  // A turn by angle a about the y axis has the quaternion component y = sin(a / 2). For 10 degrees
  // that is sin(5 degrees) = 0.0872, positive for the left eye and negative for the right.
  state.eyeAngle = 10.0f;
  poses = state.computeViewPoses();
  EXPECT_NEAR(poses[0].orientation.y, 0.0872f, 1e-4f);
  EXPECT_NEAR(poses[1].orientation.y, -0.0872f, 1e-4f);

  struct Case {
    float pitch, yaw, roll;
    XrVector3f delta;
    float expectPitch, expectYaw, expectRoll;
  };
  // The delta's x, y and z are added to pitch, yaw and roll. Pitch stops at a limit (0 + 100
  // becomes 80) and so does roll (25 + 10 becomes 30, -25 - 40 becomes -30). Yaw wraps and keeps
  // its sign: 350 + 20 = 370 becomes 10, and -350 - 20 = -370 becomes -10.
  for (const Case& c : {Case{0, 0, 0, {100, 0, 0}, 80, 0, 0}, Case{0, 350, 0, {0, 20, 0}, 0, 10, 0},
                        Case{0, -350, 0, {0, -20, 0}, 0, -10, 0}, Case{0, 0, 25, {0, 0, 10}, 0, 0, 30},
                        Case{0, 0, -25, {0, 0, -40}, 0, 0, -30}}) {
    Headset::State s;
    s.pitch = c.pitch;
    s.yaw = c.yaw;
    s.roll = c.roll;
    s.updateEulerAngles(c.delta);
    EXPECT_FLOAT_EQ(s.pitch, c.expectPitch);
    EXPECT_FLOAT_EQ(s.yaw, c.expectYaw);
    EXPECT_FLOAT_EQ(s.roll, c.expectRoll);
  }
  Headset::State s;
  // The call must also rewrite the pose, not just the three angles: a yaw of 90 degrees gives y =
  // sin(45 degrees) and w = cos(45 degrees).
  s.updateEulerAngles({0, 90, 0});
  EXPECT_NEAR(s.location.pose.orientation.y, std::sin(45 * kDegree), 1e-6f);
  EXPECT_NEAR(s.location.pose.orientation.w, std::cos(45 * kDegree), 1e-6f);
}

TEST_F(DevicesTest, DevicesAdoptTheirNextStateOnUpdate) {
  OmbrixPalmoController controller(HandType::Right);
  EXPECT_FLOAT_EQ(controller.currentState().location.pose.position.x, 0.3f) << "the constructor updates";
  EXPECT_TRUE(controller.currentState().location.orientationValid);
  OmbrixPalmoController::State state = controller.currentState();
  state.triggerValue = 0.5f;
  // A stale time, there to show that updateState() overwrites it.
  state.time = 1;
  // Read before the call, so the stamp can be equal to it or later, never earlier.
  const XrTime before = XrTimeImpl::nowXrTime();
  controller.updateState(state);
  EXPECT_GE(controller.nextState().time, before) << "stamped at the call, whatever time the record carried";
  // updateState() fills the next state alone; the current one keeps its old trigger value until
  // update().
  EXPECT_EQ(controller.currentState().triggerValue, 0.0f);
  controller.update();
  EXPECT_EQ(controller.currentState().triggerValue, 0.5f);
  // A state record of another device kind is refused by an exception, not silently cut down to the
  // common part.
  EXPECT_THROW(controller.updateState(Headset::State{}), std::bad_cast);

  Hand hand(XR_HAND_LEFT_EXT);
  EXPECT_FALSE(hand.currentState().location.positionValid) << "a new hand is untracked";
  Hand::State click = hand.nextState();
  click.tapThumbClick = 1.0f;
  hand.updateState(click);
  hand.update();
  EXPECT_EQ(hand.currentState().tapThumbClick, 1.0f);
  // No new state was handed over between the two updates, so the device itself has to clear the
  // click.
  hand.update();
  EXPECT_EQ(hand.currentState().tapThumbClick, 0.0f) << "a microgesture lasts one update";
}

TEST_F(DevicesTest, HeadsetModelsAnswerTheirValues) {
  // One row holds what a headset model must answer. The last three fields cover the interaction
  // profile ranking (its first entry and its length) and the first byte of the system UUID.
  struct Case {
    DeviceProfileType type;
    const char* systemName;
    std::pair<int, int> resolution;
    std::vector<float> rates;
    float minIpd, maxIpd;
    const char* firstRanked;
    std::size_t ranked;
    std::uint8_t uuidFirstByte;
  };
  // The expected names are written out because they don't follow the enumerators: VexaLumo2
  // answers "Ombrix Lumo2" and VexaLumo3 answers "Ombrix Headset2".
  const Case cases[] = {
      {DeviceProfileType::Unknown, "UnknownVendor UnknownDevice", {1648, 1648}, {80}, 0.06f, 0.07f,
       "/interaction_profiles/ombrix/palmo_controller", 7, 0x00},
      {DeviceProfileType::OmbrixTarnelS, "Ombrix Tarnel S", {1648, 1776}, {80}, 0.058f, 0.072f,
       "/interaction_profiles/ombrix/palmo_controller", 6, 0x0d},
      {DeviceProfileType::VexaLumo2, "Ombrix Lumo2", {1440, 1584}, {30, 60, 72, 80, 90, 120}, 0.058f, 0.068f,
       "/interaction_profiles/ombrix/palmo_controller", 7, 0x52},
      {DeviceProfileType::VexaLumoPro, "Vexa Lumo Pro", {1440, 1584}, {30, 60, 72, 80, 90}, 0.058f, 0.072f,
       "/interaction_profiles/orsolo/palmo_controller_pro", 8, 0x99},
      {DeviceProfileType::VexaLumo3, "Ombrix Headset2", {1680, 1760}, {30, 60, 72, 80, 90, 120}, 0.058f, 0.072f,
       "/interaction_profiles/vexa/palmo_controller_plus", 7, 0x64},
  };
  for (const Case& c : cases) {
    auto profile = DeviceProfile::create(c.type);
    SCOPED_TRACE(profile->displayName());
    EXPECT_EQ(profile->type(), c.type);
    EXPECT_EQ(profile->systemName(), c.systemName);
    EXPECT_EQ(profile->numViews(), 2);
    EXPECT_EQ(profile->recommendedEyeResolution(EyeType::Left), c.resolution);
    EXPECT_EQ(profile->recommendedEyeResolution(EyeType::Right), c.resolution);
    EXPECT_EQ(profile->displayRefreshRates(), c.rates);
    EXPECT_FLOAT_EQ(profile->minIpd(), c.minIpd);
    EXPECT_FLOAT_EQ(profile->maxIpd(), c.maxIpd);
    const auto ranking = profile->interactionProfilesRanking();
    // Asserted, so that front() and back() are not called on an empty ranking.
    ASSERT_EQ(ranking.size(), c.ranked);
    EXPECT_EQ(ranking.front(), c.firstRanked);
    EXPECT_EQ(ranking.back(), "/interaction_profiles/vexa/head");
    EXPECT_EQ(profile->systemUuid().data[0], c.uuidFirstByte);
  }
  auto unknown = DeviceProfile::create(DeviceProfileType::Unknown);
  // OpenXR angles are signed radians, so a symmetric 45-degree view has a negative left angle and
  // a positive up angle.
  const XrFovf fov = unknown->eyeFov(EyeType::Right, 0.065f);
  EXPECT_FLOAT_EQ(fov.angleLeft, -45 * kDegree);
  EXPECT_FLOAT_EQ(fov.angleUp, 45 * kDegree);
  EXPECT_EQ(unknown->passthroughResolution(), (std::pair<int, int>{512, 512}));
  EXPECT_EQ(unknown->passthroughColorMode(), PassthroughColorMode::Greyscale);
  // The table compares one byte of each UUID; this compares all sixteen for one model.
  const XrUuidEXT tarnel = DeviceProfile::create(DeviceProfileType::OmbrixTarnelS)->systemUuid();
  const std::uint8_t expected[16] = {0x0d, 0x42, 0xaa, 0xc6, 0x7f, 0x1c, 0x46, 0x27,
                                     0x9c, 0xc5, 0x2c, 0xba, 0x8b, 0x0b, 0xaf, 0xfc};
  EXPECT_EQ(std::memcmp(tarnel.data, expected, 16), 0);
  auto lumo2 = DeviceProfile::create(DeviceProfileType::VexaLumo2);
  // On this model the view depends on the eye distance passed in: for the left eye, angleRight is
  // 42 degrees at 0.058 and 45 degrees at 0.06.
  EXPECT_FLOAT_EQ(lumo2->eyeFov(EyeType::Left, 0.06f).angleRight, 45 * kDegree);
  EXPECT_FLOAT_EQ(lumo2->eyeFov(EyeType::Right, 0.0661f).angleRight, 43 * kDegree);
  EXPECT_FLOAT_EQ(lumo2->eyeFov(EyeType::Left, 0.058f).angleRight, 42 * kDegree);
}

TEST_F(DevicesTest, TheDeviceListAndTheSetting) {
  // Comparing vectors of const char* compares addresses, not text, so the list must hand out the
  // very pointers that getDeviceName() returns, in this order.
  EXPECT_EQ(device_profile::getDeviceNames(),
            (std::vector<const char*>{device_profile::getDeviceName(DeviceProfileType::VexaLumo2),
                                      device_profile::getDeviceName(DeviceProfileType::VexaLumoPro),
                                      device_profile::getDeviceName(DeviceProfileType::OmbrixTarnelS),
                                      device_profile::getDeviceName(DeviceProfileType::VexaLumo3)}));
  // Four devices give the indexes 0 to 3; -1 and 4 fall just outside and answer Unknown, which in
  // turn maps back to -1.
  EXPECT_EQ(device_profile::getProfileByIndex(-1), DeviceProfileType::Unknown);
  EXPECT_EQ(device_profile::getProfileByIndex(4), DeviceProfileType::Unknown);
  EXPECT_EQ(device_profile::getProfileByIndex(1), DeviceProfileType::VexaLumoPro);
  EXPECT_EQ(device_profile::getDeviceIndex(DeviceProfileType::Unknown), -1);
  DeviceProfile::saveDeviceProfileType(DeviceProfileType::VexaLumoPro);
  EXPECT_EQ(ConfigurationRegistry::instance()->getStringValue("device_profile"_jp), "Vexa Lumo Pro");
  EXPECT_EQ(DeviceProfile::getDeviceProfileType(), DeviceProfileType::VexaLumoPro);
  // Saving Unknown must leave the stored setting as it was.
  DeviceProfile::saveDeviceProfileType(DeviceProfileType::Unknown);
  EXPECT_EQ(DeviceProfile::getDeviceProfileType(), DeviceProfileType::VexaLumoPro) << "no name to store";
  // With the setting cleared, reading it falls back to the default model.
  ConfigurationRegistry::instance()->setValue("device_profile"_jp, nullptr);
  EXPECT_EQ(DeviceProfile::getDeviceProfileType(), DeviceProfileType::VexaLumo3);
}

TEST_F(DevicesTest, RenderModelsPerHeadsetGeneration) {
  // The set-up's Lumo 3 registered its controllers; a later headset keeps them.
  DeviceProfile::create(DeviceProfileType::OmbrixTarnelS);
  RenderModelService* models = RenderModelService::instance();
  auto listed = models->enumerateRenderModelPaths(nullptr, nullptr);
  ASSERT_EQ(listed.size(), 2u);
  XrRenderModelPropertiesQV properties{XR_TYPE_RENDER_MODEL_PROPERTIES_QV};
  // The query takes a model path; the path of the hand that holds the controller is refused
  // further down.
  ASSERT_EQ(models->getRenderModelProperties(nullptr, nullptr, &properties, path("/model_qv/controller/right")),
            XR_SUCCESS);
  EXPECT_STREQ(properties.modelName, "Ombrix Controller Right");
  EXPECT_EQ(properties.modelKey, 0x100000006u);
  EXPECT_EQ(properties.modelVersion, 1u);
  EXPECT_EQ(properties.vendorId, 8279457u);
  EXPECT_EQ(properties.flags, 0u);
  EXPECT_EQ(models->getRenderModelProperties(nullptr, nullptr, &properties, leftHand_), XR_ERROR_PATH_INVALID);

  // Every built-in file is a binary glTF 2.0 whose header length is its size.
  for (auto generation : {render_models::ControllerGeneration::Lumo, render_models::ControllerGeneration::Lumo2,
                          render_models::ControllerGeneration::LumoPro}) {
    for (bool right : {false, true}) {
      const auto model = render_models::controllerModel(generation, right);
      // A binary glTF starts with a 12-byte header (magic, version, total length), then the first
      // chunk's length at offset 12 and its type at 16. Those fields end at byte 20, so this check
      // keeps the reads below inside the data.
      ASSERT_GT(model.size, 20u);
      EXPECT_EQ(std::memcmp(model.data, "glTF", 4), 0);
      std::uint32_t version = 0, length = 0, chunkType = 0;
      // Copied with memcpy because the byte data need not be aligned for a 32-bit read.
      std::memcpy(&version, model.data + 4, 4);
      std::memcpy(&length, model.data + 8, 4);
      std::memcpy(&chunkType, model.data + 16, 4);
      EXPECT_EQ(version, 2u);
      EXPECT_EQ(length, model.size);
      EXPECT_EQ(std::memcmp(model.data + 16, "JSON", 4), 0) << "the first chunk is the JSON chunk";
    }
  }
  const auto keyboard = render_models::virtualKeyboardModel();
  EXPECT_EQ(keyboard.modelKey, 0x100000007u);
  EXPECT_EQ(keyboard.modelName, "Vexa Virtual Keyboard");
}

}  // namespace
}  // namespace tessaly::test
