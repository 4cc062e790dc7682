// The machine-id file and the application's preference file, read and
// written in a temporary home folder.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "toolcraft/Devmetra/src/MachineId.h"
#include "toolcraft/Devmetra/src/Preference.h"

namespace fs = std::filesystem;
namespace dm = OQX::Devmetra;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/devmetra_home_XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    dm::detail::resetMachineIdCache();
    dm::Preference::setRetryPauseForTesting(5ms);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(home_);
  }
  fs::path data() const { return fs::path(home_) / ".local/share"; }
  fs::path idFile() const { return data() / "VexaXR/device_data/device_id.txt"; }
  fs::path prefFile(const std::string& app) const { return data() / "Ombrix" / app / (app + ".json"); }
  std::string home_;
};

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(MachineId, NewIdsAreRandomVersion4Uuids) {
  const std::string a = dm::generate_uuid();
  const std::string b = dm::generate_uuid();
  EXPECT_TRUE(std::regex_match(a, kUuid)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(dm::isValidMachineId(a));
}

TEST(MachineId, ValidityTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"6F1C0A5E-3B2D-4C8E-9A7B-1D2E3F405162", true},    // upper-case v4
      {"6f1c0a5e-3b2d-1c8e-9a7b-1d2e3f405162", true},    // v1
      {"{6f1c0a5e-3b2d-5c8e-9a7b-1d2e3f405162}", true},  // braces, v5
      {"6f1c0a5e3b2d4c8e9a7b1d2e3f405162", true},        // no dashes
      {"", false},
      {"abc", false},
      {"00000000-0000-0000-0000-000000000000", false},   // version 0
      {"6f1c0a5e-3b2d-7c8e-9a7b-1d2e3f405162", false},   // version 7
      {"6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f40516", false},    // one digit short
      {"6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f4051623", false},  // one digit long
      {"6f1c0a5e3b2d-4c8e-9a7b-1d2e3f405162", false},    // dashes partly
      {"6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f40516g", false},   // not hexadecimal
      {"{6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f405162", false},  // unclosed brace
      {" 6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f405162", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dm::isValidMachineId(c.text), c.valid) << c.text;
}

// What the machine-id file holds before the first call, and what the call
// must answer and leave behind.
struct IdCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  bool unwritable;                     // the data folder cannot be written
  const char* expectedId;              // null: a new id
};

TEST_F(HomeTest, MachineIdFilesTable) {
  const IdCase cases[] = {
      {"no file", std::nullopt, false, nullptr},
      {"a word", std::string("abc\ndef"), false, nullptr},
      {"an empty file", std::string(""), false, nullptr},
      {"an upper-case v4 with a second line", std::string("6F1C0A5E-3B2D-4C8E-9A7B-1D2E3F405162\nnext"), false,
       "6F1C0A5E-3B2D-4C8E-9A7B-1D2E3F405162"},
      {"a lower-case v4 without a line end", std::string("6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f405162"), false,
       "6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f405162"},
      {"the nil uuid", std::string("00000000-0000-0000-0000-000000000000"), false, nullptr},
      {"an unwritable folder", std::nullopt, true, nullptr},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    dm::detail::resetMachineIdCache();
    // Nobody, not even root, creates folders under /proc.
    if (c.unwritable) setenv("XDG_DATA_HOME", "/proc/devmetra-test", 1);
    if (c.content) writeFile(idFile(), *c.content);

    const std::string id = dm::getOrCreateMachineId();
    if (c.expectedId) {
      EXPECT_EQ(id, c.expectedId);
      // Kept as it was, not rewritten.
      EXPECT_EQ(readFile(idFile()), *c.content);
    } else {
      EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
      if (c.unwritable) {
        EXPECT_FALSE(fs::exists("/proc/devmetra-test"));
      } else {
        EXPECT_EQ(readFile(idFile()), id);  // exactly 36 characters, no line end
      }
    }
    // Later calls answer the same id without reading the file again.
    if (!c.unwritable) fs::remove(idFile());
    EXPECT_EQ(dm::getOrCreateMachineId(), id);
    if (!c.unwritable) {
      EXPECT_FALSE(fs::exists(idFile()));
    }
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(HomeTest, AnUnreadableFileGivesNoIdAndIsTriedAgain) {
  // A folder where the file should be: it exists but cannot be read.
  fs::create_directories(idFile());
  EXPECT_EQ(dm::getOrCreateMachineId(), "");
  fs::remove(idFile());
  writeFile(idFile(), "6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f405162");
  EXPECT_EQ(dm::getOrCreateMachineId(), "6f1c0a5e-3b2d-4c8e-9a7b-1d2e3f405162");
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

std::vector<std::string> members(const Json::Value& v) { return v.getMemberNames(); }

TEST_F(HomeTest, FirstRunLeavesAnEmptyFileAndAnInvalidCache) {
  dm::Preference pref("Pref App", "3.1");
  EXPECT_TRUE(pref.cacheInvalid());
  EXPECT_EQ(members(pref.document()), (std::vector<std::string>{"app_name", "app_version", "feature_flags_version"}));
  EXPECT_EQ(pref.document()["app_name"], "Pref App");
  EXPECT_EQ(pref.document()["feature_flags_version"], "2.0");
  EXPECT_EQ(pref.features(~0ULL), 0u);
  ASSERT_TRUE(fs::exists(prefFile("Pref App")));
  EXPECT_EQ(fs::file_size(prefFile("Pref App")), 0u);
  // Storing the mask 0 clears the flag but writes nothing.
  EXPECT_EQ(pref.updateFeatures(0), 0u);
  EXPECT_FALSE(pref.cacheInvalid());
  EXPECT_EQ(fs::file_size(prefFile("Pref App")), 0u);
}

// Files found at load: what the document keeps and what the flags answer.
struct LoadCase {
  const char* name;
  const char* text;
  bool cacheInvalid;
  std::uint64_t flags;
  std::vector<std::string> members;
};

TEST_F(HomeTest, PreferenceFilesTable) {
  const std::vector<std::string> base = {"app_name", "app_version", "feature_flags_version"};
  const LoadCase cases[] = {
      {"version 1.0 is emptied", R"({"feature_flags_version": "1.0", "feature_flags": 16, "other": 1})", true, 0, base},
      {"no version is emptied", R"({"feature_flags": 16})", true, 0, base},
      {"not JSON", "{feature_flags: ", true, 0, base},
      {"a JSON list", "[1, 2]", true, 0, base},
      // "feature_flags" that is not an unsigned 64-bit integer makes a bad file.
      {"negative flags", R"({"feature_flags_version": "2.0", "feature_flags": -1, "other": 1})", true, 0, base},
      {"fractional flags", R"({"feature_flags_version": "2.0", "feature_flags": 2.5})", true, 0, base},
      {"negative whole flags with a point", R"({"feature_flags_version": "2.0", "feature_flags": -16.0})", true, 0,
       base},
      {"flags past 64 bits", R"({"feature_flags_version": "2.0", "feature_flags": 18446744073709551616})", true, 0,
       base},
      {"flags as text", R"({"feature_flags_version": "2.0", "feature_flags": "16"})", true, 0, base},
      {"flags past the signed 64-bit range", R"({"feature_flags_version": "2.0", "feature_flags": 18446744073709551600})",
       false, 0xFFFFFFFFFFFFFFF0ull, {"app_name", "app_version", "feature_flags", "feature_flags_version"}},
      {"version 2.0 with comments is kept",
       "// saved earlier\n{\"feature_flags_version\": \"2.0\", \"feature_flags\": 16, \"other\": [1]}", false, 16,
       {"app_name", "app_version", "feature_flags", "feature_flags_version", "other"}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(prefFile("Loaded"), c.text);
    dm::Preference pref("Loaded", "1");
    EXPECT_EQ(pref.cacheInvalid(), c.cacheInvalid);
    EXPECT_EQ(pref.features(~0ULL), c.flags);
    EXPECT_EQ(pref.features(0x10), c.flags & 0x10);
    EXPECT_EQ(pref.features(0x1), 0u);
    EXPECT_EQ(members(pref.document()), c.members);
    // Loading never writes.
    EXPECT_EQ(readFile(prefFile("Loaded")), c.text);
  }
}

TEST_F(HomeTest, SavingWritesTheMaskAndConsentListWithTheKeptMembers) {
  writeFile(prefFile("Saver"),
            R"({"feature_flags_version": "2.0", "consented_zvq_events": [7, 9], "zz_kept": "yes"})");
  dm::Preference pref("Saver", "4.5");
  EXPECT_EQ(pref.getZvqConsentList(), (std::vector<std::int32_t>{7, 9}));
  EXPECT_TRUE(pref.getBriscoConsentList().empty());
  EXPECT_EQ(pref.updateFeatures(5), 0u);
  pref.updateBriscoConsent({"second", "first"});
  ASSERT_TRUE(pref.saveToDisk());

  const std::string text = readFile(prefFile("Saver"));
  Json::Value saved = parse(text);
  EXPECT_EQ(saved["feature_flags"].asUInt64(), 5u);
  EXPECT_EQ(saved["feature_flags_version"], "2.0");
  EXPECT_EQ(saved["app_name"], "Saver");
  EXPECT_EQ(saved["app_version"], "4.5");
  EXPECT_EQ(saved["zz_kept"], "yes");
  EXPECT_EQ(saved["consented_zvq_events"].size(), 2u);
  ASSERT_EQ(saved["consented_brisco_events"].size(), 2u);
  EXPECT_EQ(saved["consented_brisco_events"][0], "second");
  EXPECT_EQ(saved["consented_brisco_events"][1], "first");
  // The styled form: indented, one member per line, keys in order.
  EXPECT_NE(text.find("\n   \"app_name\" : \"Saver\",\n"), std::string::npos) << text;
  EXPECT_LT(text.find("\"app_name\""), text.find("\"zz_kept\""));

  // A later load reads it back as valid.
  dm::Preference again("Saver", "4.6");
  EXPECT_FALSE(again.cacheInvalid());
  EXPECT_EQ(again.features(~0ULL), 5u);
  EXPECT_EQ(again.getBriscoConsentList(), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(again.updateFeatures(0x10), 5u);
}

// Members the client does not know are written back as the bytes it read:
// a NUL inside a name, names and texts that are not UTF-8, escapes, numbers
// and comments. A second load and save gives the same file.
TEST_F(HomeTest, UnknownMembersComeBackByteForByte) {
  const std::string text = std::string("// kept by hand\n{\"feature_flags_version\": \"2.0\", \"feature_flags\": 3,\n") +
                           "\"a\\u0000b\": \"nul in the name\", \"a\": 1,\n" +
                           "\"raw \xff\xfe name\": \"raw \xc3 value \xed\xa0\x80\",\n" +
                           "\"escaped\": \"tab\\t nul\\u0000 e\\u00e9 \\ud83d\\ude00\",\n" +
                           "\"numbers\": [0.1, -0, 1e300, 18446744073709551615, -9223372036854775808],\n" +
                           "\"nested\": {\"\xc0\": [\"\xc0\xaf\", {}], \"empty\": []} /* after */}";
  writeFile(prefFile("Keeper"), text);
  dm::Preference pref("Keeper", "1");
  ASSERT_FALSE(pref.cacheInvalid());
  const Json::Value read = pref.document();
  ASSERT_EQ(read["a"].asInt(), 1);
  ASSERT_EQ(read[std::string("a\0b", 3)].asString(), "nul in the name");
  pref.updateFeatures(3);
  ASSERT_TRUE(pref.saveToDisk());
  const std::string saved = readFile(prefFile("Keeper"));

  Json::Value back;
  ASSERT_TRUE(Json::Reader().parse(saved, back, true)) << saved;
  EXPECT_EQ(back, read) << saved;
  EXPECT_EQ(back.getMemberNames(), read.getMemberNames());
  EXPECT_EQ(back[std::string("raw \xff\xfe name")].asString(), "raw \xc3 value \xed\xa0\x80");
  const char escaped[] = "tab\t nul\0 e\xc3\xa9 \xf0\x9f\x98\x80";
  EXPECT_EQ(back["escaped"].asString(), std::string(escaped, sizeof escaped - 1));
  EXPECT_NE(saved.find("// kept by hand"), std::string::npos) << saved;

  dm::Preference again("Keeper", "1");
  EXPECT_EQ(again.document(), read);
  ASSERT_TRUE(again.saveToDisk());
  EXPECT_EQ(readFile(prefFile("Keeper")), saved);
}

// Numbers are written back as they stood in the file, in members the client
// does not know and in the ones it reads but did not change.
TEST_F(HomeTest, NumbersAreWrittenAsTheyWereRead) {
  struct Case {
    const char* value;                  // the member "n" as the file has it
    std::vector<std::string> expected;  // lines of the saved file
  };
  const Case cases[] = {
      {"0.1", {"   \"n\" : 0.1"}},
      {"-0", {"   \"n\" : -0"}},
      {"-0.0", {"   \"n\" : -0.0"}},
      {"1e20", {"   \"n\" : 1e20"}},
      {"-1.5E-3", {"   \"n\" : -1.5E-3"}},
      {"18446744073709551616", {"   \"n\" : 18446744073709551616"}},
      {"123456789012345678901234567890", {"   \"n\" : 123456789012345678901234567890"}},
      {"0.30000000000000004", {"   \"n\" : 0.30000000000000004"}},
      {"12", {"   \"n\" : 12"}},
      {"[0.1, {\"m\": -0}, \"0.1\"]", {"      0.1,", "         \"m\" : -0", "      \"0.1\""}},
      {"1e2 /* a hundred */", {"   \"n\" : 1e2 /* a hundred */"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    writeFile(prefFile("Numbers"), std::string("{\"feature_flags_version\": \"2.0\", \"feature_flags\": 1.6e1, \"n\": ") +
                                       c.value + "}");
    dm::Preference pref("Numbers", "1");
    ASSERT_FALSE(pref.cacheInvalid());
    EXPECT_EQ(pref.features(~0ULL), 16u);
    ASSERT_TRUE(pref.saveToDisk());
    const std::string saved = readFile(prefFile("Numbers"));
    std::vector<std::string> lines;
    std::istringstream in(saved);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == ',') line.pop_back();
      lines.push_back(line);
    }
    auto has = [&](std::string line) {
      if (line.back() == ',') line.pop_back();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const std::string& line : c.expected) EXPECT_TRUE(has(line)) << line << "\n" << saved;
    // The flags as read too; the mask set by the client in the usual form.
    EXPECT_TRUE(has("   \"feature_flags\" : 1.6e1")) << saved;
    pref.updateFeatures(5);
    ASSERT_TRUE(pref.saveToDisk());
    const std::string resaved = readFile(prefFile("Numbers"));
    EXPECT_NE(resaved.find("   \"feature_flags\" : 5,\n"), std::string::npos) << resaved;
    // The next session reads the same values and writes the same text.
    dm::Preference again("Numbers", "1");
    EXPECT_EQ(again.document(), parse(resaved));
    ASSERT_TRUE(again.saveToDisk());
    EXPECT_EQ(readFile(prefFile("Numbers")), resaved);
  }
}

// A file that is refused (a value the client cannot use, another version,
// not JSON at all) is copied beside itself before the first save replaces
// it; an empty file or one that was taken is not.
TEST_F(HomeTest, RefusedFilesAreKeptAsideBeforeASaveReplacesThem) {
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"bad flags", R"({"feature_flags_version": "2.0", "feature_flags": -1, "mine": [0.1, "x"]})", true},
      {"flags as text", R"({"feature_flags_version": "2.0", "feature_flags": "16", "mine": 1})", true},
      {"version 1.0", R"({"feature_flags_version": "1.0", "feature_flags": 16, "mine": 1})", true},
      {"not JSON", "{feature_flags: \xff", true},
      {"a JSON list", "[1, 2]", true},
      {"empty", "", false},
      {"taken", R"({"feature_flags_version": "2.0", "feature_flags": 16})", false},
  };
  const std::regex backupName(R"(Refused_backup_(\d{12})_(\d+)\.json)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = prefFile("Refused").parent_path();
    fs::remove_all(folder);
    writeFile(prefFile("Refused"), c.text);
    dm::Preference pref("Refused", "1");
    // Loading alone keeps the file as it is and copies nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    pref.updateFeatures(0x10);
    ASSERT_TRUE(pref.saveToDisk());
    // A second save replaces the client's own file: no second copy.
    pref.updateFeatures(0x20);
    ASSERT_TRUE(pref.saveToDisk());

    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path() != prefFile("Refused")) backups.push_back(entry.path());
    }
    ASSERT_EQ(backups.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      std::smatch m;
      const std::string name = backups[0].filename().string();
      EXPECT_TRUE(std::regex_match(name, m, backupName)) << name;
      EXPECT_EQ(readFile(backups[0]), c.text);
    }
    Json::Value saved = parse(readFile(prefFile("Refused")));
    EXPECT_EQ(saved["feature_flags"].asUInt64(), 0x20u);
  }

  // An earlier copy of the same second is not overwritten: the next free number is taken.
  const fs::path folder = prefFile("Refused").parent_path();
  fs::remove_all(folder);
  writeFile(prefFile("Refused"), "[1]");
  dm::Preference first("Refused", "1");
  ASSERT_TRUE(first.saveToDisk());
  writeFile(prefFile("Refused"), "[2]");
  dm::Preference second("Refused", "1");
  ASSERT_TRUE(second.saveToDisk());
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path() != prefFile("Refused")) kept.push_back(readFile(entry.path()));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"[1]", "[2]"}));
}

TEST_F(HomeTest, ASaveThatCannotWriteReportsFalse) {
  dm::Preference pref("Blocked", "1");
  // A folder in place of the file: it can be neither opened nor written.
  fs::remove(prefFile("Blocked"));
  fs::create_directories(prefFile("Blocked"));
  pref.updateFeatures(0x10);
  EXPECT_FALSE(pref.saveToDisk());
  EXPECT_EQ(pref.features(~0ULL), 0x10u);
}

}  // namespace
