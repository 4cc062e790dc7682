/*
 * Tests the storage class that reads and writes files, without the manager's cache in front, so
 * each load goes to the disk. Configuration files may contain comments but no trailing commas, and
 * for messages the extension selects between JSON and binary. Persistent files are read leniently:
 * stray commas are dropped with a warning, and a text that still fails to parse is copied to a
 * backup. Callers get an empty object or false on failure while the reason goes to stderr, so the
 * tests start a capture before the call they judge.
 */
#include <gtest/gtest.h>
#include <google/protobuf/api.pb.h>

#include <algorithm>
#include <map>
#include <regex>
#include <vector>
#include <string>

#include "platform/sim_platform_utils.h"
#include "sim_configuration.h"
#include "test_support.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// Storage rooted in a temporary folder: config/ for configuration, data/ for persistent files.
class ConfigurationImplTest : public ::testing::Test {
 protected:
  ConfigurationImplTest()
      : storage_(dir_ / "config/sim_core_configuration.json", dir_ / "data/persistent_data.json") {}

  fs::path configFile(const std::string& name) const { return dir_ / "config" / name; }
  fs::path dataFile(const std::string& name) const { return dir_ / "data" / name; }

  test::TempDir dir_;
  ConfigurationImpl storage_;
};

TEST(ConfigurationImplPaths, EmptyCorePathMeansConfigBesideTheLibrary) {
  test::StderrCapture capture;
  // Built under the capture, since the constructor itself reports the default path.
  ConfigurationImpl storage("", "/x/y/persistent_data.json");
  const std::string err = capture.take();
  // The default is found beside the loaded library, so it doesn't depend on the working directory.
  const fs::path expected =
      PlatformUtils::getInstance()->currentDynamicLibraryPath().parent_path() / "config" / "sim_core_configuration.json";
  EXPECT_EQ(storage.coreFilename(), "sim_core_configuration.json");
  EXPECT_EQ(storage.configDir(), expected.parent_path().string());
  EXPECT_EQ(storage.persistDir(), "/x/y");
  EXPECT_EQ(storage.persistPath(), "/x/y/persistent_data.json");
  EXPECT_NE(err.find("Configuration path not set, default value will be used: " + expected.string()), std::string::npos)
      << err;
}

// Log lines name their source file relative to the source tree, never by the
// folders of the machine that built it.
TEST(ConfigurationImplPaths, LogLinesNameTheSourceFileRelativeToTheTree) {
  ConfigurationImpl storage("/nonexistent-tessaly-folder/core.json", "/x/y/persistent_data.json");
  test::StderrCapture capture;
  EXPECT_EQ(storage.loadConfigData("core.json"), nlohmann::json::object());
  const std::string err = capture.take();
  EXPECT_NE(err.find("[runtime/src/sim_configuration.cpp:"), std::string::npos) << err;
  // An absolute source path would contain this text with its leading slash; the relative one
  // starts right after the bracket.
  EXPECT_EQ(err.find("/runtime/src/"), std::string::npos) << err;
}

TEST_F(ConfigurationImplTest, CoreConfigurationAllowsCommentsOnly) {
  test::writeFile(configFile("sim_core_configuration.json"),
                  "// shipped defaults\n{ \"a\": 1, /* block */ \"b\": [true, false] }\n");
  EXPECT_EQ(storage_.loadConfigData("sim_core_configuration.json"), nlohmann::json::parse(R"({"a":1,"b":[true,false]})"));

  // A trailing comma makes the whole file fail: `{}`.
  test::writeFile(configFile("trailing.json"), "{ \"a\": 1, }");
  test::StderrCapture capture;
  // Nothing is salvaged: a is lost although it stands before the comma. Persistent files are
  // treated more leniently, as the tests further down show.
  EXPECT_EQ(storage_.loadConfigData("trailing.json"), nlohmann::json::object());
  EXPECT_NE(capture.take().find("Failed to parse '" + configFile("trailing.json").string() + "': "), std::string::npos);
}

TEST_F(ConfigurationImplTest, UnreadableConfigurationSaysWhy) {
  // The folder has to exist here, or the message would be about the folder instead of the file, as
  // in the second half.
  fs::create_directories(dir_ / "config");
  {
    test::StderrCapture capture;
    EXPECT_EQ(storage_.loadConfigData("missing.json"), nlohmann::json::object());
    EXPECT_NE(capture.take().find("path '" + configFile("missing.json").string() + "' doesn't exist!"),
              std::string::npos);
  }
  fs::remove_all(dir_ / "config");
  test::StderrCapture capture;
  EXPECT_EQ(storage_.loadConfigData("missing.json"), nlohmann::json::object());
  EXPECT_NE(capture.take().find("config directory '" + (dir_ / "config").string() + "' doesn't exist!"),
            std::string::npos);
}

TEST_F(ConfigurationImplTest, MessagesFromJsonAndBinaryFiles) {
  test::writeFile(configFile("api.json"), "// tracking data\n{\"name\": \"gaze\", \"version\": \"3\"}");
  auto fromJson = std::make_shared<google::protobuf::Api>();
  ASSERT_TRUE(storage_.loadConfigData("api.json", fromJson));
  EXPECT_EQ(fromJson->name(), "gaze");
  EXPECT_EQ(fromJson->version(), "3");

  google::protobuf::Api original;
  original.set_name("body");
  original.add_methods()->set_name("locate");
  test::writeFile(configFile("api.bin"), original.SerializeAsString());
  auto fromBinary = std::make_shared<google::protobuf::Api>();
  ASSERT_TRUE(storage_.loadConfigData("api.bin", fromBinary));
  EXPECT_EQ(fromBinary->name(), "body");
  ASSERT_EQ(fromBinary->methods_size(), 1);
  EXPECT_EQ(fromBinary->methods(0).name(), "locate");
}

TEST_F(ConfigurationImplTest, BadMessageFilesAreRefusedWithTheirReason) {
  test::writeFile(configFile("unknown.json"), R"({"name": "x", "colour": 1})");
  test::writeFile(configFile("broken.bin"), std::string("\xff\xff\xff\xff\x0f", 5));
  // The content is valid, so the refusal comes from the extension alone: it is matched with regard
  // to case.
  test::writeFile(configFile("upper.JSON"), R"({"name": "x"})");
  // A missing binary file gives the same text as a broken one, whereas a missing JSON file is
  // reported by its path.
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"unknown.json", "Error while parsing file unknown.json. "},
      {"broken.bin", "Failed to parse protobuf file"},
      {"absent.bin", "Failed to parse protobuf file"},
      {"upper.JSON", "Unknown file type: upper.JSON"},
      {"absent.json", "path '" + configFile("absent.json").string() + "' doesn't exist!"},
  };
  for (const auto& c : cases) {
    auto message = std::make_shared<google::protobuf::Api>();
    test::StderrCapture capture;
    EXPECT_FALSE(storage_.loadConfigData(c.name, message)) << c.name;
    const std::string err = capture.take();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find("[E]"), std::string::npos) << c.name;
  }
}

TEST_F(ConfigurationImplTest, TrailingCommaBeforeClosingIsDroppedWithAWarning) {
  test::writeFile(dataFile("persistent_data.json"), "{\"a\": 1,}");
  test::StderrCapture capture;
  EXPECT_EQ(storage_.loadPersistData(""), nlohmann::ordered_json::parse(R"({"a":1})"));
  const std::string err = capture.take();
  EXPECT_NE(err.find("[W]"), std::string::npos);
  EXPECT_NE(err.find(dataFile("persistent_data.json").string() + ": ignoring trailing comma at 1:7"), std::string::npos)
      << err;
}

TEST_F(ConfigurationImplTest, LenientReadingTable) {
  // Lines count from 1. Columns start at 0 on the first line but at 1 on later ones: the comma
  // after the 2 in "[1, 2," is 1:5, while in the second case the comma is the seventh character of
  // its line and is reported as 2:7. Of two commas in a row the first is reported, as 1:2 in
  // "[1,,2]", and one of them is kept.
  struct Case {
    const char* text;
    const char* expected;
    const char* message;  // with the file path in front, or empty
  } cases[] = {
      {"[1,,2]", "[1,2]", ": double trailing commas at 1:2"},
      {"{\n \"a\":1,\n}", R"({"a":1})", ": ignoring trailing comma at 2:7"},
      {R"({"a": "x,]"})", R"({"a":"x,]"})", ""},
      {"[1, 2,\n  ]", "[1,2]", ": ignoring trailing comma at 1:5"},
      {"// note\n{\"k\": [true,],}", R"({"k":[true]})", ": ignoring trailing comma at 2:12"},
      {"[1,2,", "[1,2", ""},  // a pending comma at the end is dropped; the text then fails to parse
  };
  for (const auto& c : cases) {
    test::writeFile(dataFile("lenient.json"), c.text);
    test::StderrCapture capture;
    nlohmann::ordered_json loaded = storage_.loadPersistData("lenient.json");
    const std::string err = capture.take();
    // The expected text here is itself incomplete, and parsing it below would throw, so this case
    // is checked apart. No bracket follows the last comma, hence no warning.
    if (std::string(c.expected) == "[1,2") {
      EXPECT_EQ(loaded, nlohmann::ordered_json::object());
      EXPECT_EQ(err.find("trailing comma"), std::string::npos);
      continue;
    }
    EXPECT_EQ(loaded, nlohmann::ordered_json::parse(c.expected)) << c.text;
    if (*c.message != '\0') {
      EXPECT_NE(err.find(dataFile("lenient.json").string() + c.message), std::string::npos) << c.text << "\n" << err;
    } else {
      EXPECT_EQ(err.find("comma"), std::string::npos) << err;
    }
  }
}

// A hand-edited file: quotes and commas inside comments, escaped quotes in
// strings and trailing commas everywhere. It loads whole, without a backup.
TEST_F(ConfigurationImplTest, HandEditedFileWithQuotesInCommentsLoadsWhole) {
  // The first comment holds three quotes, so a reader that looked for strings inside comments
  // would take everything after it the wrong way round. The path ends in an escaped backslash,
  // after which the quote does close the string, and the slash value holds comment marks that must
  // survive.
  const std::string text =
      "// my 27\" monitor, the \"big\" one,]\n"
      "{\n"
      "  \"device_profile\": \"lumo\", /* was \"quest\", } */\n"
      "  \"say\": \"he said \\\"hi\\\",]\", // an odd \" quote\n"
      "  \"path\": \"C:\\\\dir\\\\\",\n"
      "  \"list\": [1, 2, /* \"three\", */ 4, // four,\n"
      "  ],\n"
      "  \"slash\": \"a/b//c/*d*/\",\n"
      "  \"ratio\": 1 /* half */,\n"
      "}\n";
  test::writeFile(dataFile("persistent_data.json"), text);
  test::StderrCapture capture;
  const nlohmann::ordered_json loaded = storage_.loadPersistData("");
  const std::string err = capture.take();
  EXPECT_EQ(loaded, nlohmann::ordered_json::parse(
                        R"({"device_profile":"lumo","say":"he said \"hi\",]","path":"C:\\dir\\",)"
                        R"("list":[1,2,4],"slash":"a/b//c/*d*/","ratio":1})"))
      << err;
  // This is the comma after the 4: a comment with a comma of its own and a line break lie between
  // it and the bracket that makes it trailing.
  EXPECT_NE(err.find(": ignoring trailing comma at 6:34"), std::string::npos) << err;
  EXPECT_NE(err.find(": ignoring trailing comma at 9:24"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to parse"), std::string::npos) << err;
  for (const auto& entry : fs::directory_iterator(dir_ / "data")) {
    EXPECT_EQ(entry.path().filename(), "persistent_data.json") << "no backup is made";
  }
}

TEST_F(ConfigurationImplTest, UnparsableFileIsKeptAndBackedUp) {
  const std::string broken = "{\"device_profile\": \"lumo\" \"oops\"}";
  test::writeFile(dataFile("persistent_data.json"), broken);
  // The original isn't moved, so the second load meets the same text and makes a second backup.
  for (int attempt = 0; attempt < 2; ++attempt) {
    test::StderrCapture capture;
    EXPECT_EQ(storage_.loadPersistData(""), nlohmann::ordered_json::object());
    const std::string err = capture.take();
    EXPECT_NE(err.find("Failed to parse '" + dataFile("persistent_data.json").string() + "'"), std::string::npos);
    EXPECT_NE(err.find("Saving a backup of the data to "), std::string::npos);
  }
  // The original stays where it was, next to its backups.
  EXPECT_EQ(test::readFile(dataFile("persistent_data.json")), broken);
  // The name carries a 12-digit stamp and a counter, which keeps backups with the same stamp
  // apart.
  const std::regex backupName(R"(persistent_data_backup_(\d{12})_(\d+)\.json)");
  std::map<std::string, std::vector<int>> backups;
  for (const auto& entry : fs::directory_iterator(dir_ / "data")) {
    std::smatch match;
    // match points into this string, so it needs a name that lives on; a temporary wouldn't do.
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, backupName)) {
      backups[match[1]].push_back(std::stoi(match[2]));
      EXPECT_EQ(test::readFile(entry.path()), broken);
    }
  }
  std::size_t total = 0;
  // The two loads may share a stamp, giving numbers 0 and 1, or fall under two stamps, each with
  // 0. Counting per stamp accepts both, and the total of two shows that neither backup overwrote
  // the other.
  for (auto& [stamp, numbers] : backups) {
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i));
    total += numbers.size();
  }
  EXPECT_EQ(total, 2u);
}

TEST_F(ConfigurationImplTest, MissingPersistentDataIsEmptyWithAnInfoLine) {
  test::StderrCapture capture;
  EXPECT_EQ(storage_.loadPersistData(""), nlohmann::ordered_json::object());
  const std::string err = capture.take();
  EXPECT_NE(err.find("[I]"), std::string::npos);
  EXPECT_NE(err.find("No persistent data found at \"" + dataFile("persistent_data.json").string() + "\""),
            std::string::npos);
  // A missing persistent file is an ordinary state, reported as information and not as an error.
  EXPECT_EQ(err.find("[E]"), std::string::npos);
}

TEST_F(ConfigurationImplTest, SaveCreatesTheFolderIndentsAndEscapes) {
  nlohmann::ordered_json document;
  document["zeta"] = "caf\xc3\xa9";
  document["alpha"] = {{"n", 1}};
  // Nothing has made the data folder yet, so the save has to create it.
  ASSERT_TRUE(storage_.savePersistData("", document));
  EXPECT_EQ(test::readFile(dataFile("persistent_data.json")),
            "{\n  \"zeta\": \"caf\\u00e9\",\n  \"alpha\": {\n    \"n\": 1\n  }\n}");
  EXPECT_EQ(storage_.loadPersistData(""), document);
}

TEST_F(ConfigurationImplTest, FailedSaveLeavesTheOldFile) {
  nlohmann::ordered_json good = {{"k", 1}};
  ASSERT_TRUE(storage_.savePersistData("", good));
  // Not valid UTF-8, so turning the document into text fails. The old file survives only if that
  // happens before it is touched.
  nlohmann::ordered_json bad = {{"k", std::string("\xff\xfe")}};
  test::StderrCapture capture;
  EXPECT_FALSE(storage_.savePersistData("", bad));
  EXPECT_NE(capture.take().find("Failed to save '" + dataFile("persistent_data.json").string() + "'"),
            std::string::npos);
  EXPECT_EQ(storage_.loadPersistData(""), good);
}

TEST(ConfigurationImplSave, UnwritableDataFolderIsReported) {
  test::TempDir dir;
  test::writeFile(dir / "blocker", "a file where a folder should be");
  // blocker is a regular file, so no folder can be created beneath it.
  ConfigurationImpl storage(dir / "config/core.json", dir / "blocker/VexaXR/persistent_data.json");
  test::StderrCapture capture;
  EXPECT_FALSE(storage.savePersistData("", nlohmann::ordered_json{{"a", 1}}));
  EXPECT_NE(capture.take().find("parent path '" + (dir / "blocker/VexaXR").string() + "' doesn't exist!"),
            std::string::npos);
  EXPECT_EQ(storage.loadPersistData(""), nlohmann::ordered_json::object());
}

}  // namespace
}  // namespace tessaly
