// The facade against a loopback HTTPS server: what a session sends, the
// typed extras of an event and the automatic members the feature flags add.
#include <limits>

#include "DevmetraSupport.h"

using namespace devmetra_test;
namespace dm = OQX::Devmetra;

namespace {

// Runs whole sessions through the facade and judges them by what the server received. The server
// starts once for the suite and each test reads back only its own bucket, so tests do not see each
// other's posts. A test opens a session, makes events, closes the session and then reads the posts
// straight away, without polling. It therefore relies on closing to deliver whatever is still
// queued, and a close that returned earlier would break these tests.
class FacadeTest : public SessionTest {
 protected:
  static void SetUpTestSuite() { startServer(); }
};

// Gives the first event of that name, or null. The pointer leads into the caller's vector, which
// must stay alive and unchanged while it is used.
const Json::Value* findEvent(const std::vector<Json::Value>& events, const std::string& name) {
  for (const auto& e : events) {
    if (e["name"].asString() == name) return &e;
  }
  return nullptr;
}

// The event made before the session stays inert: it converts to false, and its name is missing
// from the posted list even though it gets an extra while the session is open.
TEST_F(FacadeTest, ASessionSendsItsEventsWithTypedExtrasAndTheToken) {
  dm::Event before("before_session");
  EXPECT_FALSE(before);
  dm::startSession("FacadeApp", "1.0", "app_started", settings());
  ASSERT_TRUE(dm::isSessionOpen());
  {
    // 40 characters, to be cut to 31: "k" and the first 30 digits. The 31 and 32 character texts
    // below sit on either side of the inline storage limit.
    const std::string key40 = "k123456789012345678901234567890123456789";
    const std::string text31(31, 'a');
    const std::string text32(32, 'b');
    const std::string longText(300, 'c');
    dm::Event e("typed");
    EXPECT_TRUE(e);
    e.setExtra(key40.c_str(), "cut")
        .setExtra("f15", 1.5f)
        .setExtra("f01", 0.1f)
        .setExtra("d", 2.25)
        .setExtra("i32", std::int32_t(-7))
        .setExtra("i64", std::int64_t(-1) << 40)
        .setExtra("u64", std::numeric_limits<std::uint64_t>::max())
        .setExtra("yes", true)
        .setExtra("t31", text31)
        .setExtra("t32", text32)
        .setExtra("long", longText)
        .setExtra("dup", std::int32_t(1))
        .setExtra("dup", std::int32_t(2));
    // Both "dup" entries count here, as setExtra appends without looking for an earlier key. The
    // later one wins only in the JSON, where "dup" is 2.
    ASSERT_EQ(e.extras().size(), 13u);
    EXPECT_EQ(e.extras()[0].type, dm::Event::Extra::InlineText);
    EXPECT_EQ(std::string(e.extras()[0].key), key40.substr(0, 31));
    EXPECT_EQ(e.extras()[8].type, dm::Event::Extra::InlineText);
    EXPECT_EQ(e.extras()[9].type, dm::Event::Extra::HeapText);
  }
  dm::Event("no_extras");
  // A second start while open changes nothing and sends nothing.
  dm::startSession("FacadeApp", "1.0", "second_start", settings());
  before.setExtra("late", true);
  dm::closeSession("app_closed");
  EXPECT_FALSE(dm::isSessionOpen());
  dm::Event("after_close").setExtra("x", true);
  // Closing again sends nothing, not even its close event.
  dm::closeSession("closed_twice");

  std::vector<Json::Value> events = postedEvents(bucket_);
  EXPECT_EQ(namesOf(events), (std::vector<std::string>{"app_started", "typed", "no_extras", "app_closed"}));
  const Json::Value* start = findEvent(events, "app_started");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ((*start)["extra"]["event_label"], "start_app");
  EXPECT_EQ((*findEvent(events, "app_closed"))["extra"]["event_label"], "close_app");

  const Json::Value* typed = findEvent(events, "typed");
  ASSERT_NE(typed, nullptr);
  const Json::Value& x = (*typed)["extra"];
  EXPECT_EQ(x["k123456789012345678901234567890"], "cut");
  // One character more, 32 in all, would mean the key was cut too late.
  EXPECT_FALSE(x.isMember("k1234567890123456789012345678901"));
  ASSERT_TRUE(x["f15"].isDouble());
  EXPECT_EQ(x["f15"].asDouble(), 1.5);
  // A float is widened to double with its rounding error, about 0.100000001490116, and not turned
  // into the nearest short decimal.
  EXPECT_EQ(x["f01"].asDouble(), static_cast<double>(0.1f));
  EXPECT_NE(x["f01"].asDouble(), 0.1);
  EXPECT_EQ(x["d"].asDouble(), 2.25);
  EXPECT_EQ(x["i32"].asInt64(), -7);
  EXPECT_EQ(x["i64"].asInt64(), std::int64_t(-1) << 40);
  EXPECT_EQ(x["u64"].asUInt64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(x["yes"], true);
  EXPECT_EQ(x["t31"], std::string(31, 'a'));
  EXPECT_EQ(x["t32"], std::string(32, 'b'));
  EXPECT_EQ(x["long"], std::string(300, 'c'));
  EXPECT_EQ(x["dup"].asInt(), 2);
  EXPECT_FALSE(x.isMember("machine_id"));
  EXPECT_FALSE(x.isMember("adb_device_serials"));

  // No extras and no flags: only the pipeline's own "app_name".
  const Json::Value* bare = findEvent(events, "no_extras");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ((*bare)["extra"].getMemberNames(), std::vector<std::string>{"app_name"});

  for (const auto& post : posts(bucket_)) EXPECT_EQ(post["auth"], "OAuth tok-43");
  // The machine-id file exists from the first session on.
  EXPECT_TRUE(std::filesystem::exists(dataDir() + "/VexaXR/device_data/device_id.txt"));
}

// The mask replaces the stored one instead of adding to it: 0x15 first, then 0x14, which drops the
// opt-out bit 0x1. "opted_out" must keep its label although that bit is gone before the session
// closes.
TEST_F(FacadeTest, FeatureFlagsAddTheMachineIdAndSerialsOrReplaceEverythingByTheOptOutLabel) {
  dm::TelemetrySettings noToken = settings();
  noToken.accessToken.clear();
  dm::startSession("FlagsApp", "2.0", nullptr, noToken);
  // Opt-out wins over the machine id and the serials.
  EXPECT_TRUE(dm::preferenceUpdateFeatures(0x1 | 0x4 | 0x10));
  dm::Event("opted_out")
      .setExtra("a", 1)
      .setExtra("b", "two")
      .setExtra("c", 3.0)
      .setExtra("d", false)
      .setExtra("e", std::string(64, 'e'));
  EXPECT_TRUE(dm::preferenceUpdateFeatures(0x4 | 0x10));
  dm::Event("flagged").setExtra("a", 1);
  dm::Event("replaced").setExtra("machine_id", "mine").setExtra("adb_device_serials", "none");
  EXPECT_EQ(dm::preferenceFeatures(0x10), 0x10u);
  EXPECT_EQ(dm::preferenceFeatures(0x1), 0u);
  dm::closeSession();

  std::vector<Json::Value> events = postedEvents(bucket_);
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"opted_out", "flagged", "replaced"}));
  Json::Value optout(Json::objectValue);
  optout["event_label"] = "optout";
  optout["app_name"] = "FlagsApp";
  // Compares the whole object, so one surviving extra, machine id or serials member would fail it.
  EXPECT_EQ(events[0]["extra"], optout);

  const Json::Value& flagged = events[1]["extra"];
  const std::string machineId = dm::getOrCreateMachineId();
  EXPECT_EQ(machineId.size(), 36u);
  EXPECT_EQ(flagged["machine_id"], machineId);
  // Membership is checked first because reading a missing member of a const value also gives null.
  ASSERT_TRUE(flagged.isMember("adb_device_serials"));
  EXPECT_TRUE(flagged["adb_device_serials"].isNull());
  EXPECT_EQ(flagged["a"].asInt(), 1);

  // Without a token no credentials line at all.
  for (const auto& post : posts(bucket_)) EXPECT_TRUE(post["auth"].isNull()) << post["auth"];
  // Extras set by the caller take precedence over the automatic members of the same name.
  EXPECT_EQ(events[2]["extra"]["machine_id"], "mine");
  EXPECT_EQ(events[2]["extra"]["adb_device_serials"], "none");
}

TEST_F(FacadeTest, WithNoSessionEveryOperationAnswersFalseOrZero) {
  EXPECT_FALSE(dm::preferenceUpdateFeatures(0x10));
  EXPECT_EQ(dm::preferenceFeatures(~0ULL), 0u);
  // False here does not mean a valid file: with a session open on a fresh home folder the answer
  // is true.
  EXPECT_FALSE(dm::preferenceCacheInvalid());
  EXPECT_FALSE(dm::updateAnalyticsConsent(dm::AnalyticsConsent::Full));
  EXPECT_FALSE(dm::setBriscoConsentList({"a"}));
  dm::flushEvents();
  dm::closeSession("never");
  // None of the calls above may create the preference folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/Ombrix"));
}

}  // namespace
