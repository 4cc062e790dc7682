// The instance record (versions, extensions, systems, events, action sets,
// teardown) and the system record.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_controller_service.h"
#include "input_device/sim_hand.h"
#include "om_test_support.h"
#include "sim_action.h"
#include "sim_configuration_registry.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"
#include "sim_system.h"

namespace tessaly::test {
namespace {

class InstanceTest : public ObjectModelTest {
 protected:
  XrEventImpl profileChanged(XrSession session) {
    XrEventDataInteractionProfileChanged event{XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED};
    event.session = session;
    // The base header has no length field, so the size of the full event struct is passed along
    // with the pointer.
    return XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event));
  }
  std::shared_ptr<XrActionSetData> createActionSet(const std::shared_ptr<XrInstanceData>& instance, const char* name,
                                                   const char* localizedName, std::uint32_t priority, XrResult& result) {
    XrActionSetCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::strcpy(info.actionSetName, name);
    std::strcpy(info.localizedActionSetName, localizedName);
    info.priority = priority;
    XrActionSet handle = XR_NULL_HANDLE;
    // The outcome goes to the caller through the result parameter. If creation leaves the handle
    // null, the lookup below returns an empty pointer, so callers that expect a refusal check the
    // result.
    result = ActionSetHandles::createHandle(handle, instance, &info);
    return ObjectRegistry::getInstance()->getPtr(handle);
  }
};

TEST_F(InstanceTest, OnlyApiVersion10IsAccepted) {
  struct Case {
    XrVersion version;
    XrResult expected;
  };
  // Major and minor version decide and the patch number does not: 1.0.999 is accepted, while 1.1.0
  // and 0.9.0 are refused on either side of the range.
  const Case cases[] = {
      {XR_MAKE_VERSION(1, 0, 0), XR_SUCCESS},
      {XR_MAKE_VERSION(1, 0, 34), XR_SUCCESS},
      {XR_MAKE_VERSION(1, 0, 999), XR_SUCCESS},
      {XR_MAKE_VERSION(1, 1, 0), XR_ERROR_API_VERSION_UNSUPPORTED},
      {XR_MAKE_VERSION(2, 0, 0), XR_ERROR_API_VERSION_UNSUPPORTED},
      {XR_MAKE_VERSION(0, 9, 0), XR_ERROR_API_VERSION_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    XrResult result = XR_SUCCESS;
    const XrInstance handle = createInstanceHandle({}, c.version, result);
    EXPECT_EQ(result, c.expected) << XR_VERSION_MAJOR(c.version) << "." << XR_VERSION_MINOR(c.version);
    // Accepted versions leave a live instance behind, which is destroyed here so that the cases do
    // not pile up.
    if (handle != XR_NULL_HANDLE) {
      InstanceHandles::destroyHandle(handle);
    }
  }
  EXPECT_TRUE(logs_.contains(
      "Tessaly supports OpenXR versions in range 1.0-1.0 inclusive. During creation of XrInstance the application "
      "asked for version 1.1, which isn't supported."));
}

TEST_F(InstanceTest, EnabledExtensionsMustBeOfferedAndCountOnce) {
  // Three names are requested but two are distinct, so the enabled set has 2 entries and the
  // repeated name is no error.
  auto instance = createInstance({"XR_EXT_debug_utils", "XR_EXT_debug_utils", "XR_KHR_vulkan_enable"});
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->enabledExtensions().size(), 2u);
  EXPECT_EQ(instance->enabledExtensions().at("XR_EXT_debug_utils"), 5u);

  logs_.clear();
  XrResult result = XR_SUCCESS;
  // One name that is not offered refuses the whole instance, even though the other is fine. The
  // log counts and lists just the refused name.
  createInstanceHandle({"XR_EXT_debug_utils", "XR_FOO_not_offered"}, XR_MAKE_VERSION(1, 0, 0), result);
  EXPECT_EQ(result, XR_ERROR_EXTENSION_NOT_PRESENT);
  EXPECT_EQ(logs_.withoutLifecycle(),
            (std::vector<std::string>{"1 enabled extensions are not supported", "    ... extension XR_FOO_not_offered"}));

  logs_.clear();
  // Enabling this extension is not refused; the caller is merely warned in the log that layers get
  // no depth test.
  auto depth = createInstance({"XR_KHR_composition_layer_depth"});
  EXPECT_TRUE(logs_.contains("XR_KHR_composition_layer_depth is enabled but TESSALY will not perform the depth test for layers."));
}

TEST_F(InstanceTest, OneSystemPerInstanceSelectedForHeadMountedDisplays) {
  auto system = instance_->getXrSystem(35068);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(instance_->getDefaultXrSystem(), system);
  EXPECT_EQ(instance_->getXrSystem(35069), nullptr);

  XrSystemGetInfo info{XR_TYPE_SYSTEM_GET_INFO};
  info.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId id = 0;
  EXPECT_EQ(instance_->selectXrSystem(&info, id), XR_SUCCESS);
  EXPECT_EQ(id, 35068u);
  info.formFactor = XR_FORM_FACTOR_HANDHELD_DISPLAY;
  // The 7 is a marker. Finding it unchanged afterwards shows that a refused selection does not
  // write to the output id.
  id = 7;
  EXPECT_EQ(instance_->selectXrSystem(&info, id), XR_ERROR_FORM_FACTOR_UNSUPPORTED);
  EXPECT_EQ(id, 7u);

  EXPECT_FALSE(instance_->hasGetGraphicsRequirementsCalled(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR, 35068));
  // The system id is checked when the call is recorded, so a query for 1234 must not count as one
  // for 35068. The last check shows that the record is also kept per structure type.
  instance_->setHasGetraphicsRequirementsCalled(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR, 1234);
  EXPECT_FALSE(instance_->hasGetGraphicsRequirementsCalled(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR, 35068))
      << "a query for another system id does not count";
  instance_->setHasGetraphicsRequirementsCalled(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR, 35068);
  EXPECT_TRUE(instance_->hasGetGraphicsRequirementsCalled(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR, 35068));
  EXPECT_FALSE(instance_->hasGetGraphicsRequirementsCalled(static_cast<XrStructureType>(1000029002), 35068));
}

TEST_F(InstanceTest, SystemPropertiesComeFromTheDeviceProfile) {
  auto system = instance_->getDefaultXrSystem();
  const auto graphics = system->getGraphicsProperties();
  EXPECT_EQ(graphics.maxSwapchainImageWidth, 8192u);
  EXPECT_EQ(graphics.maxSwapchainImageHeight, 8192u);
  EXPECT_EQ(graphics.maxLayerCount, 32u);
  EXPECT_TRUE(system->getTrackingProperties().orientationTracking);
  EXPECT_TRUE(system->getTrackingProperties().positionTracking);
  EXPECT_EQ(system->getSystemName(), "Ombrix Headset2");

  const auto views = system->getViewConfigurationViews();
  ASSERT_EQ(views.size(), 2u);
  for (const auto& view : views) {
    EXPECT_EQ(view.type, XR_TYPE_VIEW_CONFIGURATION_VIEW);
    EXPECT_EQ(view.recommendedImageRectWidth, 1680u);
    EXPECT_EQ(view.recommendedImageRectHeight, 1760u);
    EXPECT_EQ(view.maxImageRectWidth, 8192u);
    EXPECT_EQ(view.maxImageRectHeight, 8192u);
    EXPECT_EQ(view.recommendedSwapchainSampleCount, 1u);
    EXPECT_EQ(view.maxSwapchainSampleCount, 4u);
  }

  // The rest of the struct is zero-initialised, so fovMutable starts as XR_FALSE. It must still be
  // so after the refused mono query and become XR_TRUE only with the stereo one.
  XrViewConfigurationProperties properties{XR_TYPE_VIEW_CONFIGURATION_PROPERTIES};
  EXPECT_EQ(system->getViewConfigurationProperties(XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, &properties),
            XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED);
  EXPECT_EQ(properties.fovMutable, XR_FALSE);
  EXPECT_EQ(system->getViewConfigurationProperties(XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, &properties), XR_SUCCESS);
  EXPECT_EQ(properties.fovMutable, XR_TRUE);

  std::vector<XrEnvironmentBlendMode> modes;
  // Two kinds of refusal are told apart. Zero is not a view configuration type at all and fails
  // validation, while mono is a valid type that this system does not support. Neither may add a
  // mode to the output.
  EXPECT_EQ(system->getEnvironmentBlendModes(static_cast<XrViewConfigurationType>(0), modes),
            XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(system->getEnvironmentBlendModes(XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, modes),
            XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED);
  EXPECT_TRUE(modes.empty());
  EXPECT_EQ(system->getEnvironmentBlendModes(XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, modes), XR_SUCCESS);
  EXPECT_EQ(modes, std::vector<XrEnvironmentBlendMode>{XR_ENVIRONMENT_BLEND_MODE_OPAQUE});
  EXPECT_EQ(system->isEnvironmentBlendModeSupported(XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND),
            XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED);
}

TEST_F(InstanceTest, AlphaBlendIsOfferedFirstWhenTheConfigurationEnablesIt) {
  // The setting has to be written before the service and the instance are made, since these take
  // it up. Changing it later does not alter the modes of this instance, as the checks below rely
  // on.
  ASSERT_TRUE(ConfigurationRegistry::instance()->setValue("composition/alpha_blend_enabled"_jp, true));
  freshService<CompositorService>();
  auto instance = createInstance();
  // The configuration is shared between tests, so the setting is put back before the assertions. A
  // failing ASSERT leaves the test at once and would otherwise carry the changed value into later
  // tests.
  ConfigurationRegistry::instance()->setValue("composition/alpha_blend_enabled"_jp, false);

  std::vector<XrEnvironmentBlendMode> modes;
  ASSERT_EQ(instance->getDefaultXrSystem()->getEnvironmentBlendModes(XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, modes),
            XR_SUCCESS);
  // The order is part of the result: OpenXR lists blend modes by the runtime's preference, and an
  // application may simply take the first.
  EXPECT_EQ(modes, (std::vector<XrEnvironmentBlendMode>{XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND,
                                                        XR_ENVIRONMENT_BLEND_MODE_OPAQUE}));
}

TEST_F(InstanceTest, DevicesComeFromTheControllerService) {
  EXPECT_EQ(instance_->getHeadset(), headset_);
  EXPECT_FALSE(instance_->getControllerConnectionStatus(HandType::Left)) << "no hand device: not connected";
  auto left = std::make_shared<Hand>(XR_HAND_LEFT_EXT);
  ASSERT_EQ(ControllerService::instance()->registerController(
                PathService::instance()->getTopLevelPath(TopLevelPathID::HandLeft), left),
            XR_SUCCESS);
  EXPECT_TRUE(instance_->getControllerConnectionStatus(HandType::Left));
  // Being registered is not enough to count as connected. The same hand reports false as soon as
  // it is inactive, whether it is asked for by hand type or by top level path.
  left->setActive(false);
  EXPECT_FALSE(instance_->getControllerConnectionStatus(TopLevelPathID::HandLeft));
  EXPECT_FALSE(instance_->getControllerConnectionStatus(HandType::Right));
}

class CountingObserver : public XrInstanceData::IEventObserver {
 public:
  void onPushEvent(XrInstance, const XrEventImpl&) override { ++pushes; }
  void onPopEvent(XrInstance, const std::optional<XrEventImpl>& event) override {
    ++pops;
    // An empty pop raises both counters, so pops includes the empties: three events and one empty
    // pop give 4 and 1.
    empties += event ? 0 : 1;
  }
  int pushes = 0;
  int pops = 0;
  int empties = 0;
};

TEST_F(InstanceTest, EventsComeOutInPushOrderAndObserversSeeEveryPushAndPop) {
  CountingObserver observer;
  instance_->addEventObserver(&observer);
  // The repeated insertion must have no effect, otherwise the three pushes below would be counted
  // as 6.
  instance_->addEventObserver(&observer);
  for (int i = 0; i < 3; ++i) {
    // The values 100 to 102 are not live sessions. They serve as tags that let the popping side
    // read the push order back.
    instance_->pushEvent(profileChanged(handleFromValue<XrSession>(100 + i)));
  }
  for (int i = 0; i < 3; ++i) {
    auto event = instance_->popEvent();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->size(), sizeof(XrEventDataInteractionProfileChanged));
    EXPECT_EQ(sessionOf(*event), handleFromValue<XrSession>(100 + i));
  }
  EXPECT_FALSE(instance_->popEvent().has_value());
  EXPECT_EQ(observer.pushes, 3);
  EXPECT_EQ(observer.pops, 4);
  EXPECT_EQ(observer.empties, 1) << "an empty pop is told too";
  instance_->removeEventObserver(&observer);
  // Removing an observer that is no longer registered is allowed. The push that follows must leave
  // its count at 3.
  instance_->removeEventObserver(&observer);
  instance_->pushEvent(profileChanged(XR_NULL_HANDLE));
  EXPECT_EQ(observer.pushes, 3);
}

// The debug window's shape: its pop observer takes the window's lock, and the
// window pushes events while it holds that lock (ending a frame on another
// thread than the one polling events). Neither side may wait for the other.
class LockingObserver : public XrInstanceData::IEventObserver {
 public:
  void onPopEvent(XrInstance, const std::optional<XrEventImpl>&) override { std::lock_guard lock(windowLock); }
  std::mutex windowLock;
};

TEST_F(InstanceTest, AnObserverTakingItsOwnLockDoesNotDeadlockWithAPusherHoldingIt) {
  LockingObserver observer;
  instance_->addEventObserver(&observer);
  constexpr int kRounds = 20000;
  std::thread framer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // If popEvent held the queue's lock while calling observers, this thread could own the
      // window's lock and wait for the queue while the popping thread did the opposite. Observers
      // therefore have to be called with the queue's lock released.
      std::lock_guard lock(observer.windowLock);
      instance_->pushEvent(profileChanged(XR_NULL_HANDLE));
    }
  });
  int popped = 0;
  // Empty pops do not count, but they still call the observer and so add to the contention. A
  // deadlock shows up as this loop never ending, not as a failed expectation.
  while (popped < kRounds) {
    if (instance_->popEvent()) ++popped;
  }
  framer.join();
  // The instance keeps the observer's address, so it is removed before the local object goes out
  // of scope.
  instance_->removeEventObserver(&observer);
  EXPECT_EQ(popped, kRounds);
}

TEST_F(InstanceTest, EventsPushedFromWorkerThreadsAreNeitherLostNorReordered) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The tag carries the thread number in the upper 32 bits and the running index in the
        // lower. Thread 2 with index 5 gives 0x200000005, which the receiver splits back into 2
        // and 5.
        instance_->pushEvent(profileChanged(handleFromValue<XrSession>((static_cast<std::uint64_t>(t) << 32) | i)));
      }
    });
  }
  std::vector<int> nextPerThread(kThreads, 0);
  int received = 0;
  bool inOrder = true;
  // The loop ends once 4 times 500, or 2000, events have arrived, so a lost event would keep it
  // running. A duplicate would break the order check or be left over for the final pop.
  while (received < kThreads * kPerThread) {
    auto event = instance_->popEvent();
    if (!event) {
      std::this_thread::yield();
      continue;
    }
    const std::uint64_t tag = handleValue(sessionOf(*event));
    const int thread = static_cast<int>(tag >> 32);
    // Order is checked per thread, as events of different threads may interleave freely. The index
    // must equal the number of events already received from the same thread.
    inOrder = inOrder && static_cast<int>(tag & 0xFFFFFFFF) == nextPerThread[thread];
    ++nextPerThread[thread];
    ++received;
  }
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_TRUE(inOrder);
  EXPECT_FALSE(instance_->popEvent().has_value());
}

TEST_F(InstanceTest, DestroyingASessionPurgesOnlyItsStateChanges) {
  auto kept = createSession(instance_);
  auto removed = createSession(instance_);
  removed->updateSessionState();  // READY of the removed session
  // This event names the removed session too but is of another type. It must survive the
  // destruction, which shows that the purge goes by type and session together.
  instance_->pushEvent(profileChanged(removed->getHandle()));
  ASSERT_EQ(SessionHandles::destroyHandle(removed->getHandle()), XR_SUCCESS);

  std::vector<std::pair<XrStructureType, XrSession>> remaining;
  // This drains the queue, as the first empty pop makes the condition false.
  while (auto event = instance_->popEvent()) {
    remaining.emplace_back(event->type(), sessionOf(*event));
  }
  EXPECT_EQ(remaining, (std::vector<std::pair<XrStructureType, XrSession>>{
                           {XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED, kept->getHandle()},
                           {XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED, removed->getHandle()},
                       }));
}

TEST_F(InstanceTest, ActionSetNamesAreUniquePerInstance) {
  XrResult result = XR_SUCCESS;
  auto first = createActionSet(instance_, "gameplay", "Gameplay", 0, result);
  ASSERT_EQ(result, XR_SUCCESS);
  auto second = createActionSet(instance_, "menu", "Menu", 0, result);
  ASSERT_EQ(result, XR_SUCCESS);
  struct Case {
    const char* name;
    const char* localizedName;
    XrResult expected;
  };
  const Case cases[] = {
      {"gameplay", "Other", XR_ERROR_NAME_DUPLICATED},
      {"gameplay", "Menu", XR_ERROR_NAME_DUPLICATED},  // the name clash with an earlier set wins
      {"menu", "Gameplay", XR_ERROR_LOCALIZED_NAME_DUPLICATED},
      {"other", "Menu", XR_ERROR_LOCALIZED_NAME_DUPLICATED},
  };
  // Existing sets are compared in creation order and the first clash decides. "menu" with
  // "Gameplay" clashes with the first set by localized name and with the second by name, so the
  // localized error is returned. Checking all names first would give the other error.
  for (const auto& c : cases) {
    createActionSet(instance_, c.name, c.localizedName, 0, result);
    EXPECT_EQ(result, c.expected) << c.name << "/" << c.localizedName;
  }
  // The four refused sets must not have been added to the instance, so the count stays at 2.
  EXPECT_EQ(instance_->getActionSets().size(), 2u);
  auto other = createInstance();
  createActionSet(other, "gameplay", "Gameplay", 0, result);
  EXPECT_EQ(result, XR_SUCCESS) << "names are per instance";
}

TEST_F(InstanceTest, PriorityHistoryStartsAtZeroPerBindingPath) {
  EXPECT_EQ(instance_->getHighestActionPriority(4200), 0u);
  instance_->updateHighestActionPriority(4200, 7);
  // An update replaces the stored value and does not keep the maximum: after 7 and then 3 the
  // result is 3.
  instance_->updateHighestActionPriority(4200, 3);
  EXPECT_EQ(instance_->getHighestActionPriority(4200), 3u);
  instance_->clearAllPriorityHistory();
  EXPECT_EQ(instance_->getHighestActionPriority(4200), 0u);
}

TEST_F(InstanceTest, DestroyingTheInstanceDestroysLeftoverActionSetsThenSessions) {
  auto instance = createInstance();
  XrResult result = XR_SUCCESS;
  auto a = createActionSet(instance, "first", "First", 0, result);
  auto b = createActionSet(instance, "second", "Second", 0, result);
  auto session = createSession(instance);
  const XrActionSet aHandle = a->getHandle();
  const XrActionSet bHandle = b->getHandle();
  const XrSession sessionHandle = session->getHandle();
  // The test gives up its references and keeps just the handle values, so the leftover objects are
  // no longer held from here when the instance is destroyed.
  a.reset();
  b.reset();
  session.reset();

  logs_.clear();
  ASSERT_EQ(InstanceHandles::destroyHandle(instance->getHandle()), XR_SUCCESS);
  std::vector<std::string> warnings;
  for (const auto& message : logs_.messages()) {
    // Calling rfind with position 0 tests whether the message starts with the text. Other messages
    // logged during the destruction are skipped, and the order of the warnings is kept.
    if (message.rfind("XrInstanceData::onHandleDestroy", 0) == 0 || message.rfind("  ... ", 0) == 0) {
      warnings.push_back(message);
    }
  }
  // The list fixes the order: action sets first, in the order they were created, and then
  // sessions. The session value is cut to an unsigned because %x expects one.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "XrInstanceData::onHandleDestroy(): 2 action sets not destroyed",
                          "  ... actionSet first",
                          "  ... actionSet second",
                          "XrInstanceData::onHandleDestroy(): 1 sessions not destroyed",
                          formatString("  ... session %x", static_cast<unsigned>(handleValue(sessionHandle))),
                      }));
  auto* registry = ObjectRegistry::getInstance();
  EXPECT_FALSE(registry->isHandleRegistered(aHandle));
  EXPECT_FALSE(registry->isHandleRegistered(bHandle));
  EXPECT_FALSE(registry->isHandleRegistered(sessionHandle));
}

}  // namespace
}  // namespace tessaly::test

namespace tessaly::test {
namespace {

TEST(DeviceProfileChoice, TheSettingNamesTheHeadsetByPrefix) {
  auto* configuration = ConfigurationRegistry::instance();
  struct Case {
    nlohmann::json value;
    DeviceProfileType expected;
  };
  // A missing or non-text setting falls back to one fixed headset. A text must begin with a
  // complete device name: "Vexa Lumo 2 (renamed)" matches in spite of its tail, whereas "Vexa
  // Lumo" stops short of a full name and gives Unknown.
  const Case cases[] = {
      {nullptr, DeviceProfileType::VexaLumo3},
      {42, DeviceProfileType::VexaLumo3},
      {"Vexa Lumo Pro", DeviceProfileType::VexaLumoPro},
      {"Vexa Lumo 2 (renamed)", DeviceProfileType::VexaLumo2},
      {"Ombrix Tarnel S", DeviceProfileType::OmbrixTarnelS},
      {"Vexa Lumo", DeviceProfileType::Unknown},
      {"", DeviceProfileType::Unknown},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(configuration->setValue("device_profile"_jp, c.value));
    EXPECT_EQ(DeviceProfile::getDeviceProfileType(), c.expected) << c.value.dump();
  }
  // The configuration outlives this test, so the setting is cleared for those that run after it.
  configuration->setValue("device_profile"_jp, nullptr);

  // The value 9 is outside the known types. It still yields a usable profile with placeholder
  // names and two views, not a null pointer.
  auto unknown = DeviceProfile::create(static_cast<DeviceProfileType>(9));
  EXPECT_EQ(unknown->type(), DeviceProfileType::Unknown);
  EXPECT_EQ(unknown->systemName(), "UnknownVendor UnknownDevice");
  EXPECT_EQ(unknown->numViews(), 2);
  // Unknown has no device name, so callers must check for null before treating the result as text.
  EXPECT_EQ(device_profile::getDeviceName(DeviceProfileType::Unknown), nullptr);
  EXPECT_STREQ(device_profile::getDeviceName(DeviceProfileType::VexaLumo3), "Vexa Lumo 3");
  // The Lumo 2's outer angle follows the IPD band.
  auto lumo2 = DeviceProfile::create(DeviceProfileType::VexaLumo2);
  // Angles are in radians and negative to the left, so the left eye's outer angle is negative and
  // the right eye's positive. An IPD of 0.06 gives -49 degrees, about -0.855, while 0.0661 falls
  // into another band and gives -43.
  EXPECT_FLOAT_EQ(lumo2->eyeFov(EyeType::Left, 0.06f).angleLeft, -49.0f * 3.14159265f / 180.0f);
  EXPECT_FLOAT_EQ(lumo2->eyeFov(EyeType::Left, 0.0661f).angleLeft, -43.0f * 3.14159265f / 180.0f);
  EXPECT_FLOAT_EQ(lumo2->eyeFov(EyeType::Right, 0.058f).angleRight, 52.0f * 3.14159265f / 180.0f);
}

}  // namespace
}  // namespace tessaly::test
