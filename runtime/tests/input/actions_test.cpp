// Action records: stored values per subaction path, how several bound inputs
// merge in one sync, how reads combine subaction paths, and teardown.

#include <cstring>
#include <new>

#include "input_test_support.h"

namespace tessaly::test {
namespace {

using Value = XrActionData::ActionValue;

// Starting from a zeroed value leaves no stray bits beside the member that is set, here and in the
// two helpers below.
Value boolValue(bool v) {
  Value value{};
  value.boolValue = v ? XR_TRUE : XR_FALSE;
  return value;
}
Value floatValue(float v) {
  Value value{};
  value.floatValue = v;
  return value;
}
Value vectorValue(float x, float y) {
  Value value{};
  value.vector2fValue = {x, y};
  return value;
}

// Adds to the input fixture the sync sequence that the merge and combine tests below share, so
// that their values pass through the same clear, write and retire steps.
class ActionsTest : public InputTest {
 protected:
  // One sync as the session drives it: clear, let `write` set values, retire what was not written.
  template <class Write>
  void syncOnce(const std::shared_ptr<XrActionSetData>& set, Write write) {
    // Writes within one sync merge with each other, so the clear comes first; without it a value
    // of the last sync could still take part in the merge.
    set->clearActionValues(XR_NULL_PATH);
    write();
    // This has to follow the writes: an entry counts as unwritten if nothing set it since the
    // clear, and it then reads as inactive.
    set->setAllUnupdatedActionsInactive();
  }
};

TEST_F(ActionsTest, SeveralInputsMergeByTheRulesOfTheActionType) {
  auto set = makeActionSet("merge");
  auto trigger = makeAction(set, "trigger", XR_ACTION_TYPE_FLOAT_INPUT);
  auto stick = makeAction(set, "stick", XR_ACTION_TYPE_VECTOR2F_INPUT);
  auto select = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  syncOnce(set, [&] {
    // The winner is written first, so keeping the last write would fail here, and so would a
    // signed maximum: 0.5 is above -0.8, but its magnitude is smaller.
    EXPECT_EQ(trigger->setSimpleActionValue(XR_NULL_PATH, 10, floatValue(-0.8f)), XR_SUCCESS);
    EXPECT_EQ(trigger->setSimpleActionValue(XR_NULL_PATH, 10, floatValue(0.5f)), XR_SUCCESS);
    // The lengths are 0.6 and 0.7, so the second vector replaces the first as a whole; merging
    // each axis by itself would give (0.6, -0.7).
    stick->setSimpleActionValue(XR_NULL_PATH, 10, vectorValue(0.6f, 0.0f));
    stick->setSimpleActionValue(XR_NULL_PATH, 10, vectorValue(0.0f, -0.7f));
    // True comes before false, so the later write must not switch the result off again.
    select->setSimpleActionValue(XR_NULL_PATH, 10, boolValue(true));
    select->setSimpleActionValue(XR_NULL_PATH, 10, boolValue(false));
  });

  XrActionStateFloat f{XR_TYPE_ACTION_STATE_FLOAT};
  ASSERT_EQ(trigger->getStateFloat(XR_NULL_PATH, &f), XR_SUCCESS);
  EXPECT_FLOAT_EQ(f.currentState, -0.8f) << "largest magnitude wins";
  XrActionStateVector2f v{XR_TYPE_ACTION_STATE_VECTOR2F};
  ASSERT_EQ(stick->getStateVector2f(XR_NULL_PATH, &v), XR_SUCCESS);
  EXPECT_FLOAT_EQ(v.currentState.x, 0.0f);
  EXPECT_FLOAT_EQ(v.currentState.y, -0.7f) << "longest vector wins";
  XrActionStateBoolean b{XR_TYPE_ACTION_STATE_BOOLEAN};
  ASSERT_EQ(select->getStateBoolean(XR_NULL_PATH, &b), XR_SUCCESS);
  EXPECT_TRUE(b.currentState) << "booleans or together";
  // The action had no value before this sync, so going from false to true counts as a change,
  // stamped with the time passed to the setter.
  EXPECT_TRUE(b.isActive && b.changedSinceLastSync);
  EXPECT_EQ(b.lastChangeTime, 10);
}

TEST_F(ActionsTest, ReadingAllSubactionPathsCombinesOnlyActiveEntries) {
  auto set = makeActionSet("hands");
  auto grab = makeAction(set, "grab", XR_ACTION_TYPE_FLOAT_INPUT, {leftHand_, rightHand_});

  // The state is filled with a wrong value and an active flag beforehand, so the checks pass only
  // if the getter writes both fields even with nothing to report.
  XrActionStateFloat state{XR_TYPE_ACTION_STATE_FLOAT};
  state.currentState = 9.0f;
  state.isActive = XR_TRUE;
  ASSERT_EQ(grab->getStateFloat(XR_NULL_PATH, &state), XR_SUCCESS);
  EXPECT_FALSE(state.isActive) << "before the first sync every state is inactive and zero";
  EXPECT_EQ(state.currentState, 0.0f);

  // The right entry changes, then goes unwritten (inactive) while the left one is written.
  syncOnce(set, [&] { grab->setSimpleActionValue(rightHand_, 5, floatValue(0.9f)); });
  syncOnce(set, [&] { grab->setSimpleActionValue(leftHand_, 20, floatValue(0.25f)); });
  // Only the left entry is active now. Had the right hand's 0.9 still counted, it would have won
  // by magnitude over 0.25.
  ASSERT_EQ(grab->getStateFloat(XR_NULL_PATH, &state), XR_SUCCESS);
  EXPECT_TRUE(state.isActive);
  EXPECT_FLOAT_EQ(state.currentState, 0.25f);
  EXPECT_EQ(state.lastChangeTime, 20);
  EXPECT_TRUE(state.changedSinceLastSync);

  ASSERT_EQ(grab->getStateFloat(rightHand_, &state), XR_SUCCESS);
  EXPECT_FALSE(state.isActive);
  EXPECT_EQ(state.currentState, 0.0f) << "an inactive entry contributes nothing, not even its change flag";
  EXPECT_FALSE(state.changedSinceLastSync);

  // The same value again: not changed, the change time stays.
  syncOnce(set, [&] { grab->setSimpleActionValue(leftHand_, 30, floatValue(0.25f)); });
  // A change is judged by value and not by write: the write at time 30 brings 0.25 again, so the
  // flag drops and the change time remains 20.
  ASSERT_EQ(grab->getStateFloat(leftHand_, &state), XR_SUCCESS);
  EXPECT_FALSE(state.changedSinceLastSync);
  EXPECT_EQ(state.lastChangeTime, 20);
}

TEST_F(ActionsTest, GettersRefuseTheWrongTypeAndUnknownSubactionPaths) {
  auto set = makeActionSet("checks");
  auto select = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  auto pose = makeAction(set, "pose", XR_ACTION_TYPE_POSE_INPUT, {rightHand_, leftHand_});
  XrActionStateFloat f{XR_TYPE_ACTION_STATE_FLOAT};
  // XR_NULL_PATH is valid for this action, so the type alone is what gets refused.
  EXPECT_EQ(select->getStateFloat(XR_NULL_PATH, &f), XR_ERROR_ACTION_TYPE_MISMATCH);
  XrActionStateBoolean b{XR_TYPE_ACTION_STATE_BOOLEAN};
  EXPECT_EQ(select->getStateBoolean(leftHand_, &b), XR_ERROR_PATH_UNSUPPORTED)
      << "an action without subaction paths has only the entry of XR_NULL_PATH";
  // The setter for simple values takes a float for a boolean action, while the getters insist on
  // the exact type; a pose action refuses simple values altogether.
  EXPECT_EQ(select->setSimpleActionValue(XR_NULL_PATH, 1, floatValue(1.0f)), XR_SUCCESS);
  EXPECT_EQ(pose->setSimpleActionValue(leftHand_, 1, floatValue(1.0f)), XR_ERROR_ACTION_TYPE_MISMATCH);
  EXPECT_EQ(select->setPoseValue(XR_NULL_PATH, 1, 0, {}, 0, {}, {}), XR_ERROR_ACTION_TYPE_MISMATCH);
  // The type is right this time, but the head is not among the two paths the action was created
  // with.
  EXPECT_EQ(pose->setPoseValue(head_, 1, 0, {}, 0, {}, {}), XR_ERROR_PATH_UNSUPPORTED);

  // XR_NULL_PATH reads the first subaction path given at creation: the right hand.
  const XrPosef rightPose{{0, 0, 0, 1}, {1, 2, 3}};
  // No sync surrounds this write: the pose can be read back at once, and its time 7 and z of 3
  // identify the right hand's entry in the reads below.
  ASSERT_EQ(pose->setPoseValue(rightHand_, 7, 0xF, rightPose, 0, {}, {}), XR_SUCCESS);
  XrActionPoseInputValue value;
  ASSERT_EQ(pose->getPoseInputValue(XR_NULL_PATH, value), XR_SUCCESS);
  EXPECT_EQ(value.time, 7);
  EXPECT_FLOAT_EQ(value.pose.position.z, 3.0f);
  XrActionStatePose p{XR_TYPE_ACTION_STATE_POSE};
  ASSERT_EQ(pose->getStatePose(XR_NULL_PATH, &p), XR_SUCCESS);
  EXPECT_TRUE(p.isActive);
  // The left entry has had no accepted write, since the float sent to it was refused, so it stays
  // inactive beside the active right one.
  ASSERT_EQ(pose->getStatePose(leftHand_, &p), XR_SUCCESS);
  EXPECT_FALSE(p.isActive);
}

TEST_F(ActionsTest, DescriptionNamesTheSetTypeAndPaths) {
  auto set = makeActionSet("gameplay");
  auto grab = makeAction(set, "grab", XR_ACTION_TYPE_VECTOR2F_INPUT, {leftHand_, head_});
  // The whole string is compared, so the order of the paths and the separator after the last one
  // are part of the expected format.
  EXPECT_EQ(grab->getDescription(),
            "ActionSet(gameplay), name(grab), locName(grab), type(XR_ACTION_TYPE_VECTOR2F_INPUT), "
            "subactionPaths(2): ['/user/hand/left', '/user/head', ]");
  EXPECT_TRUE(logs_.contains("Action created: " + grab->getDescription()));
  EXPECT_TRUE(logs_.contains("ActionSet created: name(gameplay), locName(gameplay), priority(0)"));
}

TEST_F(ActionsTest, DestroyingASetWithActionsDestroysTheirHandles) {
  auto set = makeActionSet("leftovers");
  // Only the handles are kept, so the test itself holds no pointer to either action when the set
  // is destroyed.
  const XrAction first = makeAction(set, "first", XR_ACTION_TYPE_BOOLEAN_INPUT)->getHandle();
  const XrAction second = makeAction(set, "second", XR_ACTION_TYPE_POSE_INPUT)->getHandle();
  // Drops the messages of the creation, so the checks below can match only what the destruction
  // logs.
  logs_.clear();
  // The local `set` is still in scope, yet the teardown messages are expected as soon as this call
  // returns.
  ASSERT_EQ(ActionSetHandles::destroyHandle(set->getHandle()), XR_SUCCESS);
  EXPECT_TRUE(logs_.contains("XrActionSetImpl::~XrActionSetImpl(): 2 actions not destroyed"));
  EXPECT_TRUE(logs_.contains("  ... action first"));
  EXPECT_TRUE(logs_.contains("  ... action second"));
  EXPECT_TRUE(logs_.contains("ActionSet destroyed: name(leftovers)"));
  // The handles are only looked up by value here, which is valid after their objects are gone.
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(first));
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(second));
  EXPECT_TRUE(instance_->getActionSets().empty());
}

// A new value reads as zero through every member, also when the memory it
// is made in held other bits: a vector's y included.
TEST(ActionValueTest, NewValuesAreZeroThroughEveryMember) {
  // One buffer serves both halves of the test: it is sized and aligned for the record, which
  // contains values of the smaller type. Placement new needs that alignment.
  alignas(XrActionSimpleInputValue) unsigned char storage[sizeof(XrActionSimpleInputValue)];
  // A non-zero pattern makes any byte that the initialisation misses show up as a non-zero member.
  std::memset(storage, 0xA5, sizeof(storage));
  auto* value = new (storage) Value{};
  EXPECT_EQ(value->vector2fValue.x, 0.0f);
  EXPECT_EQ(value->vector2fValue.y, 0.0f);
  EXPECT_EQ(value->boolValue, XR_FALSE);
  // Placement new has no matching delete, so the destructor is called by hand before the storage
  // is used again.
  value->~Value();

  // The first half left zeroes behind, so the pattern is written again; otherwise the record could
  // pass without initialising anything.
  std::memset(storage, 0xA5, sizeof(storage));
  auto* stored = new (storage) XrActionSimpleInputValue{};
  // Both values nested in the record are checked, since its own initialisation has to reach each
  // of them.
  for (const Value* v : {&stored->currentValue, &stored->previousValue}) {
    EXPECT_EQ(v->vector2fValue.x, 0.0f);
    EXPECT_EQ(v->vector2fValue.y, 0.0f);
  }
  stored->~XrActionSimpleInputValue();
}

}  // namespace
}  // namespace tessaly::test
