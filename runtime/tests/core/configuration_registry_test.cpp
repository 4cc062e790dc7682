/*
 * Exercises the manager that lays the user's persistent file over the shipped core file, reads
 * typed values, writes changes through to disk and caches what it loads, followed by the member
 * readers and the registry that takes its paths from the environment. The fixture's manager reads
 * its files only after construction, so a test can write them first. Once a document is read,
 * later edits on disk go unseen unless a reload is asked for, which is why the order of writing
 * and reading matters.
 */
#include <gtest/gtest.h>
#include <google/protobuf/api.pb.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim_configuration_registry.h"
#include "test_support.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

class ConfigurationManagerTest : public ::testing::Test {
 protected:
  ConfigurationManagerTest()
      : manager_(std::make_shared<ConfigurationImpl>(dir_ / "config/sim_core_configuration.json",
                                                     dir_ / "data/persistent_data.json")) {}

  void writeCore(const std::string& text) { test::writeFile(dir_ / "config/sim_core_configuration.json", text); }
  void writePersistent(const std::string& text) { test::writeFile(dir_ / "data/persistent_data.json", text); }
  std::string persistentText() { return test::readFile(dir_ / "data/persistent_data.json"); }

  // Must stay ahead of manager_: members are constructed in declaration order, and the manager's
  // paths are built from dir_.
  test::TempDir dir_;
  ConfigurationManager manager_;
};

TEST_F(ConfigurationManagerTest, PersistentValueWinsWhateverItsType) {
  writeCore(R"({"a": 1, "b": "core", "c": true, "only_core": 7})");
  writePersistent(R"({"a": null, "b": 5, "only_user": "x"})");
  // Presence decides, not content: a stored null hides the core file's 1.
  EXPECT_EQ(manager_.getValue("a"_jp), nullptr);
  EXPECT_EQ(manager_.getValue("b"_jp), 5);
  EXPECT_EQ(manager_.getValue("c"_jp), true);
  EXPECT_EQ(manager_.getValue("only_core"_jp), 7);
  EXPECT_EQ(manager_.getValue("only_user"_jp), "x");
  // The user's 5 also hides the core file's text from a typed read, which comes back empty instead
  // of falling back.
  EXPECT_FALSE(manager_.getStringValue("b"_jp).has_value());
}

TEST_F(ConfigurationManagerTest, AbsentKeyReadsAsEmptyObject) {
  writeCore("{}");
  // An empty object marks a missing key, so it can be told from a stored null, which reads as
  // null.
  EXPECT_EQ(manager_.getValue("nowhere/deep"_jp), nlohmann::json::object());
  EXPECT_FALSE(manager_.getBoolValue("nowhere"_jp).has_value());
}

TEST_F(ConfigurationManagerTest, TypedReadsConvertNothing) {
  // Each number's spelling sets its JSON type: 2 is an integer and 2.0 a float, and a read of the
  // other type gives nothing. For big, beyond the signed 64-bit range, only the presence of a
  // value is checked.
  writeCore(R"({"two": 2, "twoPointZero": 2.0, "big": 18446744073709551615, "neg": -4, "t": true, "s": "text"})");
  EXPECT_FALSE(manager_.getFloatValue("two"_jp).has_value());
  EXPECT_EQ(manager_.getIntValue("two"_jp), 2);
  EXPECT_EQ(manager_.getFloatValue("twoPointZero"_jp), 2.0f);
  EXPECT_FALSE(manager_.getIntValue("twoPointZero"_jp).has_value());
  EXPECT_EQ(manager_.getIntValue("neg"_jp), -4);
  EXPECT_TRUE(manager_.getIntValue("big"_jp).has_value());
  EXPECT_EQ(manager_.getBoolValue("t"_jp), true);
  EXPECT_FALSE(manager_.getBoolValue("s"_jp).has_value());
  EXPECT_EQ(manager_.getStringValue("s"_jp), "text");
}

TEST_F(ConfigurationManagerTest, SetValueWritesAtOnceAndSkipsEqualValues) {
  EXPECT_TRUE(manager_.setValue("a/b"_jp, 1));
  EXPECT_EQ(nlohmann::json::parse(persistentText()), nlohmann::json::parse(R"({"a":{"b":1}})"));

  // An equal value writes nothing: the file, once removed, stays away.
  fs::remove(dir_ / "data/persistent_data.json");
  // True here means that the value is in place, not that a write took place.
  EXPECT_TRUE(manager_.setValue("a/b"_jp, 1));
  EXPECT_FALSE(fs::exists(dir_ / "data/persistent_data.json"));

  EXPECT_TRUE(manager_.setValue("a/b"_jp, 2));
  EXPECT_EQ(nlohmann::json::parse(persistentText()), nlohmann::json::parse(R"({"a":{"b":2}})"));
  EXPECT_EQ(manager_.getIntValue("a/b"_jp), 2);

  // Members keep the order in which they were first written.
  EXPECT_TRUE(manager_.setValue("z"_jp, true));
  EXPECT_TRUE(manager_.setValue("m"_jp, "x"));
  EXPECT_EQ(persistentText(), "{\n  \"a\": {\n    \"b\": 2\n  },\n  \"z\": true,\n  \"m\": \"x\"\n}");
}

// Every text saved with setValue reads back unchanged after a restart, also
// when it looks like a trailing comma, a comment or an escaped quote; all are
// kept in one file so that one misread string would spoil those after it.
TEST_F(ConfigurationManagerTest, SavedTextsReadBackIdenticalAfterARestart) {
  // Each text imitates something the lenient reader of persistent files acts on, such as a comma
  // before a bracket, a comment opener or a backslash before a quote.
  const std::vector<std::string> texts = {
      "x\",]",           "x\",}",          "\", ",          "\"",              "a\\\"b",
      "back\\slash\\",   "\\\\\",]",       "trailing,]",    "trailing,}",      "comma, space",
      ",,",              "// not a comment", "/* neither */", "/*",             "*/ \" ,]",
      "line\nbreak\r\n", "tab\there",      "caf\u00e9 \u65e5\u672c \U0001F600", "{\"json\": [1,],}",
      "",
  };
  writeCore("{}");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(manager_.setValue(utils::toJsonPtr("text" + std::to_string(i)), texts[i])) << i;
  }
  // The slashes split this into three nested keys, each with quotes, commas or brackets in it, so
  // that escaping is tried on member names as well.
  ASSERT_TRUE(manager_.setValue("a\", ]/b\\\"/,}"_jp, "nested key")) << "keys are strings too";

  test::StderrCapture capture;
  // A second manager on the same paths starts with nothing in memory, so its answers have to come
  // from the file. It is built after the capture starts, so that warnings from loading are seen.
  ConfigurationManager restarted(std::make_shared<ConfigurationImpl>(dir_ / "config/sim_core_configuration.json",
                                                                     dir_ / "data/persistent_data.json"));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(restarted.getStringValue(utils::toJsonPtr("text" + std::to_string(i))), texts[i]) << i;
  }
  EXPECT_EQ(restarted.getStringValue("a\", ]/b\\\"/,}"_jp), "nested key");
  const std::string err = capture.take();
  EXPECT_EQ(err.find("comma"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to parse"), std::string::npos) << err;
  for (const auto& entry : fs::directory_iterator(dir_ / "data")) {
    EXPECT_EQ(entry.path().filename(), "persistent_data.json") << "no backup is made";
  }
}

TEST_F(ConfigurationManagerTest, WritingThroughAScalarIsRefusedNotThrown) {
  EXPECT_TRUE(manager_.setValue("scalar"_jp, 3));
  test::StderrCapture capture;
  // The number 3 can't hold a member called inner, so the write is refused with an error line and
  // the 3 stays.
  EXPECT_FALSE(manager_.setValue("scalar/inner"_jp, 1));
  EXPECT_NE(capture.take().find("[E]"), std::string::npos);
  EXPECT_EQ(manager_.getIntValue("scalar"_jp), 3);
}

TEST_F(ConfigurationManagerTest, FailedSaveKeepsTheValueInMemory) {
  // With a regular file named data in the way, the folder data/sub can't be created and the save
  // has to fail.
  test::writeFile(dir_ / "data", "a file in place of the data folder");
  ConfigurationManager blocked(
      std::make_shared<ConfigurationImpl>(dir_ / "config/core.json", dir_ / "data/sub/persistent_data.json"));
  test::StderrCapture capture;
  // False reports the failed save alone; the new value already stands in memory, as the read below
  // shows.
  EXPECT_FALSE(blocked.setValue("k"_jp, 9));
  capture.take();
  EXPECT_EQ(blocked.getIntValue("k"_jp), 9);
}

TEST(JsonPointerKeys, KeyTextsBecomePointers) {
  EXPECT_EQ("tips/disabled"_jp, "/tips/disabled"_jp);
  EXPECT_EQ("tips/disabled"_jp.to_string(), "/tips/disabled");
  EXPECT_EQ(""_jp.to_string(), "/");
  EXPECT_NE(""_jp, JsonPointer(""));
  // In JSON Pointer ~1 stands for a slash inside a key and ~0 for a tilde; no other escape exists,
  // so ~2 throws.
  EXPECT_EQ(utils::toJsonPtr("a~1b").back(), "a/b");
  EXPECT_THROW(utils::toJsonPtr("bad~2"), nlohmann::json::parse_error);
}

TEST_F(ConfigurationManagerTest, UnifiedViewMergesAndDropsCommentMembers) {
  writeCore(R"({"a":1,"//note":"x","b":{"c":1,"d":2}})");
  writePersistent(R"({"b":{"c":5,"d":null}})");
  // Objects merge member by member: c goes from 1 to 5, while the user's null removes d
  // altogether. A single getValue differs, since there a stored null is returned as null.
  EXPECT_EQ(manager_.getUnifiedJson(), nlohmann::json::parse(R"({"a":1,"b":{"c":5}})"));
}

TEST_F(ConfigurationManagerTest, CachedUntilReloaded) {
  test::writeFile(dir_ / "config/hand.json", R"({"v": 1})");
  EXPECT_EQ(manager_.getJsonConfiguration("hand.json")["v"], 1);
  test::writeFile(dir_ / "config/hand.json", R"({"v": 2})");
  EXPECT_EQ(manager_.getJsonConfiguration("hand.json")["v"], 1);
  // Held across the reload to show that a caller's reference stays valid and its content changes
  // underneath it.
  const nlohmann::json& reference = manager_.getJsonConfiguration("hand.json");
  EXPECT_EQ(manager_.getJsonConfiguration("hand.json", ConfigurationCacheBehavior::Reload)["v"], 2);
  EXPECT_EQ(reference["v"], 2);  // the entry is replaced in place
  EXPECT_TRUE(manager_.checkJsonConfigurationExists("hand.json"));
  EXPECT_FALSE(manager_.checkJsonConfigurationExists("feet.json"));
}

TEST_F(ConfigurationManagerTest, FailedMessageReadIsNotCachedAndAGoodOneIs) {
  test::StderrCapture capture;
  auto first = std::make_shared<google::protobuf::Api>();
  EXPECT_FALSE(manager_.getProtoConfiguration("api.json", first));
  // The failure left nothing behind: a later caller reads the file afresh.
  auto stale = std::make_shared<google::protobuf::Api>();
  // A name set beforehand would show up in a later read if the failed call had cached the caller's
  // message.
  stale->set_name("stale");
  EXPECT_FALSE(manager_.getProtoConfiguration("api.json", stale));
  test::writeFile(dir_ / "config/api.json", R"({"name": "fresh"})");
  auto second = std::make_shared<google::protobuf::Api>();
  EXPECT_TRUE(manager_.getProtoConfiguration("api.json", second));
  EXPECT_EQ(second->name(), "fresh");
  // Once read, the path is answered from the cache without reading the file.
  test::writeFile(dir_ / "config/api.json", R"({"name": "changed"})");
  auto third = std::make_shared<google::protobuf::Api>();
  EXPECT_TRUE(manager_.getProtoConfiguration("api.json", third));
  EXPECT_EQ(third->name(), "fresh");
}

TEST_F(ConfigurationManagerTest, SaveJsonReplacesTheFileAndTheCache) {
  writePersistent(R"({"old": 1})");
  EXPECT_EQ(manager_.getIntValue("old"_jp), 1);
  // nlohmann::json sorts its keys, hence a before b in the file although b was given first.
  ASSERT_TRUE(manager_.saveJson(nlohmann::json::parse(R"({"b": 2, "a": 1})"), "ui.json"));
  EXPECT_EQ(test::readFile(dir_ / "data/ui.json"), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  EXPECT_EQ(manager_.getIntValue("a"_jp, "ui.json"), 1);
  // Without a file name the persistent document is the one replaced, and replaced whole, not
  // merged.
  ASSERT_TRUE(manager_.saveJson(nlohmann::json::object()));
  EXPECT_FALSE(manager_.getIntValue("old"_jp).has_value());
}

TEST_F(ConfigurationManagerTest, NamedFilesLookInBothFolders) {
  test::writeFile(dir_ / "config/ui.json", R"({"shipped": 1, "both": "config"})");
  test::writeFile(dir_ / "data/ui.json", R"({"both": "user"})");
  // A named file is layered like the core and persistent pair: the data folder's copy wins, and
  // config fills in what it lacks.
  EXPECT_EQ(manager_.getIntValue("shipped"_jp, "ui.json"), 1);
  EXPECT_EQ(manager_.getStringValue("both"_jp, "ui.json"), "user");
  EXPECT_EQ(manager_.getConfigDir(), (dir_ / "config").string());
  EXPECT_EQ(manager_.getPersistDir(), (dir_ / "data").string());
}

TEST_F(ConfigurationManagerTest, UserIdSourceType) {
  EXPECT_EQ(manager_.userIdSourceType(), "");
  manager_.setValue("userid_source_type"_jp, "machine");
  EXPECT_EQ(manager_.userIdSourceType(), "machine");
}

TEST_F(ConfigurationManagerTest, ThreadsReadAndWriteSafely) {
  writeCore(R"({"shared": 0})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        manager_.setValue(utils::toJsonPtr("thread" + std::to_string(t)), i);
        EXPECT_TRUE(manager_.getIntValue("shared"_jp).has_value());
        manager_.getUnifiedJson();
      }
    });
  }
  // The file is parsed only after the joins, when no thread can be rewriting it. Each thread
  // counts its own key from 0 to 49, so a lost update would leave some key short of 49.
  for (auto& thread : threads) thread.join();
  const nlohmann::json saved = nlohmann::json::parse(persistentText());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(saved["thread" + std::to_string(t)], 49);
}

TEST(MemberReaders, TypedMembersReachTheCallback) {
  const nlohmann::json object = nlohmann::json::parse(R"({"b": true, "i": 3, "f": 3.5, "s": "x"})");
  bool b = false;
  std::int32_t i = 0;
  std::string s;
  EXPECT_TRUE(utils::loadConfigBool(object, "b", [&](bool v) { b = v; }));
  EXPECT_TRUE(utils::loadConfigInt(object, "i", [&](std::int32_t v) { i = v; }));
  EXPECT_TRUE(utils::loadConfigString(object, "s", [&](const std::string& v) { s = v; }));
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(s, "x");

  // ADD_FAILURE in each callback makes a call to it fail the test: on a missing member or a wrong
  // type the reader must warn, return false and leave the callback alone. The 3.5 isn't cut to 3.
  struct Case {
    std::function<bool()> call;
    const char* message;
  } cases[] = {
      {[&] { return utils::loadConfigInt(object, "f", [](std::int32_t) { ADD_FAILURE(); }); },
       "f is found but its not a integer"},
      {[&] { return utils::loadConfigBool(object, "i", [](bool) { ADD_FAILURE(); }); }, "i is found but its not a bool"},
      {[&] { return utils::loadConfigString(object, "b", [](const std::string&) { ADD_FAILURE(); }); },
       "b is found but its not a string"},
      {[&] { return utils::loadConfigBool(object, "nope", [](bool) { ADD_FAILURE(); }); }, "nope is not found"},
      {[&] { return utils::loadConfigBool(nlohmann::json::array(), "b", [](bool) { ADD_FAILURE(); }); },
       "b is not found"},
  };
  for (const auto& c : cases) {
    test::StderrCapture capture;
    EXPECT_FALSE(c.call());
    const std::string err = capture.take();
    EXPECT_NE(err.find(std::string("[W]")), std::string::npos) << c.message;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// The registry service reads VEXA_TESSALY_CONFIG_JSON and the user's data folder.
struct FreshRegistry : ConfigurationRegistry {};

TEST(ConfigurationRegistryService, EnvironmentNamesTheCoreFile) {
  test::TempDir dir;
  test::writeFile(dir / "my.json", R"({"from_env": true})");
  test::writeFile(dir / "other.json", R"({"x": 1})");
  setenv("VEXA_TESSALY_CONFIG_JSON", (dir / "my.json").c_str(), 1);
  FreshRegistry registry;
  // The variable is read during construction, so it can be removed before the reads, which still
  // use my.json.
  unsetenv("VEXA_TESSALY_CONFIG_JSON");
  EXPECT_EQ(registry.getConfigDir(), dir.path().string());
  EXPECT_EQ(registry.getBoolValue("from_env"_jp), true);
  EXPECT_EQ(registry.getJsonConfiguration("other.json")["x"], 1);
  EXPECT_EQ(registry.getPersistDir(), (test::testAppData() / "VexaXR" / "Tessaly").string());
}

TEST(ConfigurationRegistryService, UnsetOrEmptyEnvironmentMeansTheDefaultFile) {
  setenv("VEXA_TESSALY_CONFIG_JSON", "", 1);
  test::StderrCapture capture;
  // Built under the capture because the notice about the default path is written by the
  // constructor.
  FreshRegistry registry;
  const std::string err = capture.take();
  unsetenv("VEXA_TESSALY_CONFIG_JSON");
  EXPECT_TRUE(registry.getConfigDir().ends_with("/config"));
  EXPECT_NE(err.find("Configuration path not set, default value will be used: "), std::string::npos);
}

}  // namespace
}  // namespace tessaly
