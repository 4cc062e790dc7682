// The telemetry manager in process, on a back end that records what it is
// handed: consent gating, the values of the events and rollups, the life
// cycle, the machine id file and the disabled service without an endpoint.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "telemetry/sim_command_clock.h"

#include "runtime_test_support.h"
#include "telemetry_support.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;

// The tests call the telemetry service directly and then read back the events its recording back
// end was handed, mostly as JSON text. Settings live in a process-wide registry, so the fixture
// empties them around each test and installs a new service with its own back end. Command counts
// build up through pairs of startCommand and endCommand and leave through a commands rollup, which
// a test either asks for or brings on by moving the time of the last rollup. Consent has to be
// stored and telemetry started before a pair counts, so most tests begin with those two steps and
// then clear the back end of the opening events.
const QuietTestHome home("tessaly_telemetry_manager");

class TelemetryManagerTest : public ::testing::Test {
 protected:
  // The settings are emptied before the service is installed, and the machine id path is
  // redirected before a test can ask for the id. Clearing the logs comes last, so that lines
  // written during the setup do not upset the exact counts the tests make.
  void SetUp() override {
    ConfigurationRegistry::instance()->saveJson(nlohmann::json::object());
    service_ = installRecordingTelemetry();
    service_->machineIdPath_ = home.path() / "ids" / "device_id.txt";
    fs::remove_all(home.path() / "ids");
    logs_.clear();
  }
  // The registry outlives the test, so a consent left in it would decide what the next test
  // collects.
  void TearDown() override { ConfigurationRegistry::instance()->saveJson(nlohmann::json::object()); }

  // This is the back end of the fixture's own service. It stays the same when a test installs
  // further services, as the machine id test does.
  RecordingBackEnd& backEnd() { return *service_->backEnd; }

  // The fixed numbers reappear in the JSON the life cycle test expects: 7 as the application
  // version, 3 as the engine version and 1.0.34 as the API version. snprintf cuts a long name to
  // the array and still ends it with a zero.
  XrApplicationInfo appInfo(const char* name = "hello_xr", const char* engine = "") {
    XrApplicationInfo info{};
    std::snprintf(info.applicationName, sizeof(info.applicationName), "%s", name);
    info.applicationVersion = 7;
    std::snprintf(info.engineName, sizeof(info.engineName), "%s", engine);
    info.engineVersion = 3;
    info.apiVersion = XR_MAKE_VERSION(1, 0, 34);
    return info;
  }

  std::shared_ptr<RecordingTelemetryService> service_;
  LogCapture logs_;
};

TEST_F(TelemetryManagerTest, ConsentStatesDecideWhatIsCollected) {
  struct Case {
    const char* name;
    // The empty alternative stands for a user who has not decided, which is a different state from
    // a stored false: it makes the service ask.
    std::variant<std::monostate, bool> stored;
    nlohmann::json other;  // another JSON type under the key, when not null
    bool disabled;
    bool full;
    bool ask;
  };
  const Case cases[] = {
      {"not decided", std::monostate{}, nullptr, false, false, true},
      {"a text under the key", std::monostate{}, "yes", false, false, true},
      {"full", true, nullptr, false, true, false},
      {"anonymous", false, nullptr, false, false, false},
      {"full but disabled", true, nullptr, true, false, false},
      {"not decided but disabled", std::monostate{}, nullptr, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One service runs through all the cases, so each case sets the consent, the disabled flag and
    // the back end anew.
    storeConsent(c.stored);
    if (!c.other.is_null()) {
      // Written after storeConsent, so the text is what the service finds under the key. A value
      // that is not a boolean counts as undecided: no full consent, and the question is still
      // asked.
      ConfigurationRegistry::instance()->setValue("telemetry/consent_full"_jp, c.other);
    }
    service_->disabled_ = c.disabled;
    backEnd().clear();
    EXPECT_EQ(service_->isFullConsent(), c.full);
    EXPECT_EQ(service_->shouldRequestConsent(), c.ask);
    EXPECT_EQ(service_->getConsentedAppName().has_value(), c.full);

    // The UI reports and the collected records follow the consent.
    service_->windowOpened("Settings", "settings");
    service_->ipdChanged(0.063f, 0.064f);
    service_->logWarning("some warning");
    service_->autoCaptureEnabled("record", 10, 20, true);
    // Two of the four calls can send an event at once. The IPD change and the warning wait for a
    // rollup, so neither appears here even under full consent.
    const std::vector<Event> expected =
        c.full ? std::vector<Event>{Event::WindowOpened, Event::AutoCaptureEnabled}
               : std::vector<Event>{Event::AutoCaptureEnabled};
    EXPECT_EQ(backEnd().kinds(), expected);
    // The event itself goes out in each state, but its details need full consent; without it the
    // value is a JSON null followed by a line feed.
    EXPECT_EQ(backEnd().lastValue(Event::AutoCaptureEnabled),
              c.full ? "{\"delay_start_ms\":10,\"exec_state\":\"record\",\"quit_buffer_ms\":20,\"quit_when_complete\":true}\n"
                     : "null\n");
    // A warning logged without full consent is not even kept, so it cannot go out later if the
    // user agrees afterwards.
    EXPECT_EQ(service_->warningLogs_.size(), c.full ? 1u : 0u);
    service_->warningLogs_.clear();
    service_->sendIpdChangeRollup();  // clears the IPD values
  }
}

TEST_F(TelemetryManagerTest, AConsentChangeIsSeenAtOnceAndReported) {
  storeConsent(false);
  EXPECT_FALSE(service_->isFullConsent());
  service_->setFullConsent(true);
  EXPECT_TRUE(service_->isFullConsent());
  // The choice is checked in the persistent JSON as well, since the getter alone would not show
  // that it was stored.
  EXPECT_EQ(ConfigurationRegistry::instance()->getPersistJson()["telemetry"]["consent_full"], true);
  // A write that bypasses the manager is seen too.
  ConfigurationRegistry::instance()->setValue("telemetry/consent_full"_jp, false);
  EXPECT_FALSE(service_->isFullConsent());
  // The stored value is already false here, yet the call still reports: setting the consent sends
  // an event whether or not the value changes.
  service_->setFullConsent(false);
  const auto sent = backEnd().sent();
  // Three writes followed the first storeConsent, but two events are expected, because the direct
  // registry write in the middle reports nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, Event::ConsentUpdated);
  EXPECT_EQ(sent[0].value, "Full");
  EXPECT_EQ(sent[1].value, "Anonymous");
  EXPECT_EQ(sent[1].essentialValue, "");
}

TEST_F(TelemetryManagerTest, CommandsRollupValues) {
  struct Call {
    const char* name;
    XrResult result;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    const char* pattern;  // the rollup value; N stands for a measured average
  };
  // In the failures case three calls are counted, and the two that returned -16 share one entry
  // with calls 2. Commands come out in alphabetical order, not in the order they were called.
  const Case cases[] = {
      {"nothing counted", {}, "null\n"},
      {"one wait", {{"xrWaitFrame", XR_SUCCESS}}, "{\"xrWaitFrame\":{\"avg_ns\":N,\"calls\":1}}\n"},
      {"failures",
       {{"xrEndFrame", XR_ERROR_SESSION_NOT_RUNNING},
        {"xrEndFrame", XR_SUCCESS},
        {"xrEndFrame", XR_ERROR_SESSION_NOT_RUNNING}},
       "{\"xrEndFrame\":{\"avg_ns\":N,\"calls\":3,\"failures\":[{\"calls\":2,\"result\":-16}]}}\n"},
      {"a qualified success counts as a failure",
       {{"xrAcquireSwapchainImage", XR_TIMEOUT_EXPIRED}},
       "{\"xrAcquireSwapchainImage\":{\"avg_ns\":N,\"calls\":1,\"failures\":[{\"calls\":1,\"result\":1}]}}\n"},
      {"two commands",
       {{"xrWaitFrame", XR_SUCCESS}, {"xrEndFrame", XR_SUCCESS}, {"xrWaitFrame", XR_SUCCESS}},
       "{\"xrEndFrame\":{\"avg_ns\":N,\"calls\":1},\"xrWaitFrame\":{\"avg_ns\":N,\"calls\":2}}\n"},
  };
  storeConsent(true);
  service_->startTelemetry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the session start before the first case and the previous case's rollup before the
    // later ones, so that index 0 below is this case's own event.
    backEnd().clear();
    for (const Call& call : c.calls) {
      service_->startCommand(call.name);
      service_->endCommand(call.name, call.result);
    }
    // Sending also empties the counters. Otherwise the xrWaitFrame call of the second case would
    // turn the 2 expected in the last case into a 3.
    service_->sendCommandsRollup();
    // A rollup asked for directly goes out even when nothing was counted, with null as its value.
    ASSERT_EQ(backEnd().kinds(), std::vector<Event>{Event::CommandsRollup});
    const std::string value = backEnd().sent()[0].value;
    // The measured average differs from run to run, so its digits are replaced by N before the
    // texts are compared; the rest must match to the character.
    EXPECT_EQ(std::regex_replace(value, std::regex(R"("avg_ns":[0-9]+)"), "\"avg_ns\":N"), c.pattern);
  }
}

TEST_F(TelemetryManagerTest, RollupsFollowTheClockAndTheConsent) {
  storeConsent(true);
  service_->startTelemetry();
  backEnd().clear();

  // Within the period nothing is sent; past it the ending command is counted, then rolled up.
  service_->startCommand("xrWaitFrame");
  service_->endCommand("xrWaitFrame", XR_SUCCESS);
  EXPECT_TRUE(backEnd().kinds().empty());
  // Two changes in a row, 63 to 64 and 64 to 65, are merged in the rollup into one from the first
  // old value to the last new one, 63 to 65.
  service_->ipdChanged(63.0f, 64.0f);
  service_->ipdChanged(64.0f, 65.0f);
  service_->logError("single");
  service_->logWarning("[tag] the rest  of it");
  // Puts the last rollup 1.5 seconds (1500000000 ns) into the past instead of sleeping, so the
  // period has run out when the next command ends.
  service_->lastRollupTime_.store(XrTimeImpl::now() + (-1500000000));
  service_->startCommand("xrWaitFrame");
  service_->endCommand("xrWaitFrame", XR_SUCCESS);
  EXPECT_EQ(backEnd().kinds(), (std::vector<Event>{Event::CommandsRollup, Event::LogsRollup, Event::IpdChanged}));
  // The count of 2 is made of the call that ended within the period and the one that set off the
  // rollup.
  EXPECT_TRUE(std::regex_match(backEnd().lastValue(Event::CommandsRollup),
                               std::regex(R"(\{"xrWaitFrame":\{"avg_ns":[0-9]+,"calls":2\}\}\n)")));
  // The leading tag in brackets and the space after it are removed from the message, while the
  // double space inside the text stays.
  EXPECT_EQ(backEnd().lastValue(Event::LogsRollup),
            "{\"error_logs\":[\"single\"],\"warning_logs\":[\"the rest  of it\"]}\n");
  EXPECT_EQ(backEnd().lastValue(Event::IpdChanged), "{\"new_value\":65.0,\"old_value\":63.0}\n");

  // Anonymous: nothing is counted and no rollup goes out, whatever the clock.
  backEnd().clear();
  storeConsent(false);
  // The rollup just sent restarted the period, so the time is moved back again. With a rollup due,
  // its absence below can be put down to the consent alone.
  service_->lastRollupTime_.store(XrTimeImpl::now() + (-1500000000));
  service_->startCommand("xrEndFrame");
  service_->endCommand("xrEndFrame", XR_SUCCESS);
  EXPECT_TRUE(backEnd().kinds().empty());
  EXPECT_EQ(service_->pendingCommandCalls(), 0u);
}

TEST_F(TelemetryManagerTest, LifeCycle) {
  storeConsent(true);
  service_->startTelemetry();
  // The second start is deliberate: it must log one line and neither open another session nor send
  // SessionStarted again.
  service_->startTelemetry();
  EXPECT_EQ(logs_.count("Telemetry is not properly initialized..."), 1);
  EXPECT_EQ(backEnd().kinds(), std::vector<Event>{Event::SessionStarted});
  EXPECT_EQ(backEnd().sessions, std::vector<std::string>{"Tessaly 72"});
  const std::string firstSession = service_->getSessionId();

  service_->createInstance(appInfo("hello_xr", "engine"));
  EXPECT_EQ(backEnd().lastValue(Event::InstanceCreated),
            "{\"api_version\":\"1.0.34\",\"application_name\":\"hello_xr\",\"application_version\":\"7\","
            "\"batch_mode\":false,\"device_profile\":\"Vexa Lumo 3\",\"engine_name\":\"engine\",\"engine_version\":\"3\"}\n");
  EXPECT_EQ(backEnd().sessions.size(), 1u) << "an open session is not opened again";

  // Right after a rollup: an empty commands rollup, then the destruction, then the session ends.
  service_->errorLogs_.clear();  // the error logged above
  backEnd().clear();
  service_->destroyInstance();
  EXPECT_EQ(backEnd().kinds(), (std::vector<Event>{Event::CommandsRollup, Event::InstanceDestroyed}));
  EXPECT_EQ(backEnd().lastValue(Event::CommandsRollup), "null\n");
  EXPECT_EQ(backEnd().closes, 1);
  // Destroying twice and counting a command afterwards must each leave a log line and send nothing
  // more.
  service_->destroyInstance();
  EXPECT_EQ(logs_.count("destroyInstance called while the telemetry system is not initialized"), 1);
  service_->startCommand("xrWaitFrame");
  service_->endCommand("xrWaitFrame", XR_SUCCESS);
  EXPECT_EQ(logs_.count("startCommand called while the telemetry system is not initialized"), 1);
  EXPECT_EQ(logs_.count("endCommand called when the telemetry system is not initialized"), 1);

  // A new instance reopens the session with a new id, without SessionStarted.
  backEnd().clear();
  // With the consent withdrawn, the next InstanceCreated lacks the application's name and version
  // and the device profile, but keeps the engine and API fields.
  storeConsent(false);
  service_->createInstance(appInfo());
  // clear() emptied the recorded sessions too, so the 1 here is the session the new instance
  // opened.
  EXPECT_EQ(backEnd().sessions.size(), 1u);
  EXPECT_EQ(backEnd().kinds(), std::vector<Event>{Event::InstanceCreated});
  EXPECT_EQ(backEnd().lastValue(Event::InstanceCreated),
            "{\"api_version\":\"1.0.34\",\"batch_mode\":false,\"engine_name\":\"\",\"engine_version\":\"3\"}\n");
  EXPECT_NE(service_->getSessionId(), firstSession);
}

TEST_F(TelemetryManagerTest, AnUnknownEngineIsNamedAfterTheProgram) {
  storeConsent(true);
  // No startTelemetry comes first: creating an instance opens telemetry by itself.
  service_->createInstance(appInfo("app", "Ombrix VR Plugin (Unknown Engine)"));
  EXPECT_EQ(logs_.count("Unknown engine name, detecting actual engine name"), 1);
  // The engine takes the name of the program the runtime runs in; the
  // application is reported as the runtime itself.
  const std::string program = std::filesystem::path(testing::internal::GetArgvs().at(0)).filename().string();
  ASSERT_FALSE(program.empty());
  // The name is limited to 33 characters. A program name of 40 would lose its last 7, and a
  // shorter one is kept whole.
  EXPECT_EQ(service_->getEngineName(), program.substr(0, 33));
  EXPECT_EQ(service_->getConsentedAppName(), std::optional<std::string>("Tessaly"));
  EXPECT_EQ(service_->getConsentedAppVersion(), std::optional<std::string>("72"));
}

// The checks below address the extras by position, so a key added or moved shifts the indices
// after it as well as the list of keys.
TEST_F(TelemetryManagerTest, CommonExtrasInOrder) {
  service_->startTelemetry();
  ExtraRecorder first;
  ExtraRecorder second;
  service_->populateMap(first, "session_started");
  service_->populateMap(second, "instance_created");
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.extras) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_label", "session_duration", "client_event_time", "event_id",
                                            "internal_build", "machine_id", "machine_os", "runtime_version",
                                            "session_id", "batch_mode"}));
  EXPECT_EQ(first.extras[0].second, "session_started");
  EXPECT_TRUE(first.extras[1].second.is_number_unsigned());
  EXPECT_TRUE(std::regex_match(first.extras[2].second.get<std::string>(),
                               std::regex(R"(UTC: \d{4}-\d\d-\d\d\+\d\d:\d\d:\d\d)")));
  // Each filled map takes the next event id, so the second is exactly one higher. The starting
  // value is not assumed.
  EXPECT_EQ(second.extras[3].second.get<std::int64_t>(), first.extras[3].second.get<std::int64_t>() + 1);
  EXPECT_EQ(first.extras[4].second, false);
  EXPECT_EQ(first.extras[6].second, "Linux");
  EXPECT_EQ(first.extras[7].second, "72");
  EXPECT_EQ(first.extras[8].second, second.extras[8].second);
  EXPECT_EQ(first.extras[5].second, service_->getMachineId());
  EXPECT_EQ(first.extras[9].second, false);
}

TEST_F(TelemetryManagerTest, MachineIdFiles) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // A generated id has to be lower case.
  const std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool keep;             // the file's id is used unchanged
    bool invalidLogged;
  };
  // An empty file is treated like a missing one and gets a new id without a log line, whereas text
  // that is no valid UUID is logged first. The version 0 case has the right shape and fails on the
  // first digit of its third group.
  const Case cases[] = {
      {"no file", nullptr, false, false},
      {"a word", "hello\n", false, true},
      {"an empty file", "", false, false},
      {"an upper-case version 4", "0F8FAD5B-D9CB-469F-A165-70867728950E", true, false},
      {"braces without dashes", "{0f8fad5bd9cb469fa16570867728950e}", true, false},
      {"version 0", "0f8fad5b-d9cb-069f-a165-70867728950e", false, true},
  };
  const fs::path file = service_->machineIdPath_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder clears the previous case's id and also makes the service create
    // the folder again when there is no file.
    fs::remove_all(file.parent_path());
    if (c.content != nullptr) {
      fs::create_directories(file.parent_path());
      // The stream is a temporary that closes at the end of the statement, so the content is on
      // disk before the service reads it.
      std::ofstream(file) << c.content;
    }
    // The id is cached per service, so each case needs a new one, with its path set before the
    // first getMachineId.
    auto service = installRecordingTelemetry();
    service->machineIdPath_ = file;
    logs_.clear();
    const std::string id = service->getMachineId();
    if (c.keep) {
      // An accepted id is used exactly as written: upper case stays, and braces without dashes are
      // not rewritten.
      EXPECT_EQ(id, c.content);
    } else {
      EXPECT_TRUE(std::regex_match(id, v4)) << id;
    }
    EXPECT_EQ(readFile(file), id) << "the id is in the file, without a line feed";
    EXPECT_EQ(logs_.countPrefix("File '" + file.string() + "' contained invalid UUID: regenerating"),
              c.invalidLogged ? 1 : 0);
    EXPECT_EQ(service->getMachineId(), id) << "cached";
    // The next process reads the same id.
    auto next = installRecordingTelemetry();
    next->machineIdPath_ = file;
    EXPECT_EQ(next->getMachineId(), id);
  }
}

TEST_F(TelemetryManagerTest, AnUnwritableFolderLeavesTheIdEmptyAndTriesAgain) {
  // A plain file where the folder should be: no folder can be made, whoever runs the test.
  const fs::path blocker = home.path() / "blocker";
  std::ofstream(blocker) << "a file, not a folder";
  service_->machineIdPath_ = blocker / "device_data" / "device_id.txt";
  EXPECT_EQ(service_->getMachineId(), "");
  EXPECT_EQ(service_->getMachineId(), "");
  ExtraRecorder event;
  service_->populateMap(event, "session_started");
  // Position 5 is machine_id. The extra is still present, with an empty text, so the positions
  // after it do not shift.
  EXPECT_EQ(event.extras[5].second, "");
  fs::remove(blocker);
}

TEST_F(TelemetryManagerTest, WithoutAnEndpointTelemetryIsDisabledAndWritesNothing) {
  const fs::path dataHome = fs::path(std::getenv("HOME")) / ".local" / "share";
  // Clears leftovers, so that the folder checks at the end speak of this test alone.
  fs::remove_all(dataHome / "VexaXR" / "device_data");
  // Adds nothing to TelemetryService, so the endpoint comes from the settings, which SetUp
  // emptied.
  struct Fresh : TelemetryService {};
  auto service = std::make_shared<Fresh>();
  ServiceManager::getInstance().setService<TelemetryService>(service);
  TelemetryManager* telemetry = TelemetryService::instance();
  // Full consent is stored on purpose: that isFullConsent is still false must then come from
  // telemetry being disabled.
  storeConsent(true);
  EXPECT_TRUE(telemetry->isTelemetryDisabled());
  EXPECT_FALSE(telemetry->isFullConsent());
  EXPECT_FALSE(telemetry->shouldRequestConsent());
  // Asking for the path does not create it; the folder must still be missing after a whole life
  // cycle.
  EXPECT_EQ(telemetry->machineIdPath(), dataHome / "VexaXR" / "device_data" / "device_id.txt");
  telemetry->startTelemetry();
  telemetry->createInstance(appInfo());
  EXPECT_EQ(telemetry->getMachineId(), "");
  telemetry->destroyInstance();
  EXPECT_FALSE(fs::exists(dataHome / "VexaXR" / "device_data"));
  EXPECT_FALSE(fs::exists(dataHome / "Ombrix"));
}

TEST_F(TelemetryManagerTest, CountingFromManyThreads) {
  storeConsent(true);
  service_->startTelemetry();
  backEnd().clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 500; ++i) {
        service_->startCommand("xrWaitFrame");
        // Even rounds succeed and odd ones fail, so each thread adds 500 calls and 250 failures,
        // which gives 2000 and 1000 over four threads.
        service_->endCommand("xrWaitFrame", i % 2 == 0 ? XR_SUCCESS : XR_ERROR_SESSION_LOST);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t calls = 0;
  std::uint32_t failures = 0;
  // Rollups may have been sent along the way; add them up with what is left.
  service_->sendCommandsRollup();
  for (const auto& sent : backEnd().sent()) {
    if (sent.event != Event::CommandsRollup) continue;
    const nlohmann::json value = nlohmann::json::parse(sent.value);
    // A rollup with nothing counted parses to a JSON null, for which contains() returns false, so
    // it is skipped.
    if (!value.contains("xrWaitFrame")) continue;
    calls += value["xrWaitFrame"]["calls"].get<std::uint64_t>();
    if (value["xrWaitFrame"].contains("failures")) {
      // The first entry is enough because the failing calls all return the same result.
      failures += value["xrWaitFrame"]["failures"][0]["calls"].get<std::uint32_t>();
    }
  }
  EXPECT_EQ(calls, 2000u);
  EXPECT_EQ(failures, 1000u);
}

// The sum of the calls of one command over every commands rollup sent.
std::uint64_t rolledUpCalls(RecordingBackEnd& backEnd, const std::string& command) {
  std::uint64_t calls = 0;
  for (const auto& sent : backEnd.sent()) {
    if (sent.event != Event::CommandsRollup) continue;
    // An empty rollup parses to null here too and adds nothing to the sum.
    const nlohmann::json value = nlohmann::json::parse(sent.value);
    if (value.contains(command)) calls += value[command]["calls"].get<std::uint64_t>();
  }
  return calls;
}

TEST_F(TelemetryManagerTest, CommandClockAgreesWithTheSteadyClock) {
  EXPECT_EQ(CommandClock::rate().counter, CommandClock::counterIsSteady());
  struct Case {
    const char* name;
    // A default-made Rate reads the steady clock, which lets the last case test that path on a
    // machine whose counter is in use.
    CommandClock::Rate clock;
    std::chrono::milliseconds sleep;
  };
  const Case cases[] = {
      {"the clock in use, short", CommandClock::rate(), std::chrono::milliseconds(2)},
      {"the clock in use, longer", CommandClock::rate(), std::chrono::milliseconds(30)},
      {"the steady clock, as without a constant-rate counter", CommandClock::Rate{}, std::chrono::milliseconds(2)},
  };
  // Each steady-clock span lies around or within the command clock's span of the same sleep.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandClock::Rate& clock = c.clock;
    const auto sleep = c.sleep;
    // The order of the readings is what the test rests on. The command clock is read between the
    // outer and inner steady readings on both sides, so its span can be no shorter than the inner
    // one and no longer than the outer one.
    const XrTimeImpl outerStart = XrTimeImpl::now();
    const std::uint64_t first = clock.read();
    const XrTimeImpl innerStart = XrTimeImpl::now();
    std::this_thread::sleep_for(sleep);
    const XrTimeImpl innerEnd = XrTimeImpl::now();
    const std::uint64_t second = clock.read();
    const XrTimeImpl outerEnd = XrTimeImpl::now();
    const double span = static_cast<double>(clock.nanoseconds(second, first));
    // The tolerance is 0.1 percent plus 1000 ns. For an inner span of exactly 2 ms the lower bound
    // is 1998000 - 1000 = 1997000 ns.
    EXPECT_GE(span, 0.999 * static_cast<double>(innerEnd - innerStart) - 1000.0);
    EXPECT_LE(span, 1.001 * static_cast<double>(outerEnd - outerStart) + 1000.0);
    // A reading's time point lies on the steady clock's time line (within a millisecond).
    EXPECT_GE(clock.time(first), innerStart + (-1000000 - (innerStart - outerStart)));
    // Both time checks come down to the outer interval widened by a millisecond on each side; in
    // the one above, innerStart cancels out and leaves outerStart minus 1000000.
    EXPECT_LE(clock.time(second), outerEnd + 1000000);
  }
}

TEST_F(TelemetryManagerTest, CommandDurationsAreNanoseconds) {
  storeConsent(true);
  service_->startTelemetry();
  backEnd().clear();
  const XrTimeImpl before = XrTimeImpl::now();
  service_->startCommand("xrWaitFrame");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  service_->endCommand("xrWaitFrame", XR_SUCCESS);
  // Taken around both calls, so the measured duration cannot exceed it beyond the clock tolerance.
  const std::int64_t outer = XrTimeImpl::now() - before;
  service_->sendCommandsRollup();
  const nlohmann::json value = nlohmann::json::parse(backEnd().lastValue(Event::CommandsRollup));
  const auto average = value["xrWaitFrame"]["avg_ns"].get<std::int64_t>();
  // The sleep lasts at least 20000000 ns, and 0.1 percent less is 19980000. With a single call
  // counted, the average is that call's own duration.
  EXPECT_GE(average, 19980000);
  EXPECT_LE(average, outer + outer / 1000 + 1000);
}

TEST_F(TelemetryManagerTest, CountsAreExactWhileRollupsRun) {
  storeConsent(true);
  service_->startTelemetry();
  backEnd().clear();
  constexpr int kThreads = 4;
  constexpr int kPairs = 20000;
  // Counts the workers still running. The rollup thread loops until it reaches zero, so rollups
  // keep draining the counters for as long as calls are being counted.
  std::atomic<int> running{kThreads};
  std::thread rollups([this, &running] {
    while (running.load() > 0) {
      service_->sendCommandsRollup();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &running] {
      for (int i = 0; i < kPairs; ++i) {
        service_->startCommand("xrBeginFrame");
        service_->endCommand("xrBeginFrame", XR_SUCCESS);
        service_->startCommand("xrEndFrame");
        // Rounds 0, 100 and so on up to 19900 fail, which makes 200 failures per thread and 800 in
        // all, the 80000 calls divided by 100.
        service_->endCommand("xrEndFrame", i % 100 == 0 ? XR_ERROR_SESSION_LOST : XR_SUCCESS);
      }
      running.fetch_sub(1);
    });
  }
  for (auto& thread : threads) thread.join();
  rollups.join();
  // Collects what was counted after the last pass of the rollup thread. It must follow both joins,
  // or the exact totals below could miss calls.
  service_->sendCommandsRollup();
  EXPECT_EQ(rolledUpCalls(backEnd(), "xrBeginFrame"), std::uint64_t{kThreads} * kPairs);
  EXPECT_EQ(rolledUpCalls(backEnd(), "xrEndFrame"), std::uint64_t{kThreads} * kPairs);
  std::uint64_t failures = 0;
  for (const auto& sent : backEnd().sent()) {
    const nlohmann::json value = nlohmann::json::parse(sent.value);
    if (value.is_object() && value.contains("xrEndFrame") && value["xrEndFrame"].contains("failures")) {
      failures += value["xrEndFrame"]["failures"][0]["calls"].get<std::uint64_t>();
    }
    // Every entry of every rollup has calls, never an empty one.
    if (value.is_object()) {
      for (const auto& [name, entry] : value.items()) EXPECT_GT(entry["calls"].get<std::uint64_t>(), 0u) << name;
    }
  }
  EXPECT_EQ(failures, std::uint64_t{kThreads} * kPairs / 100);
  // Nothing may stay behind once the final rollup has drained the counters.
  EXPECT_EQ(service_->pendingCommandCalls(), 0u);
}

TEST_F(TelemetryManagerTest, CountsStayWithTheirManagerAndName) {
  storeConsent(true);
  service_->startTelemetry();
  backEnd().clear();
  // A second manager that is never installed as the service, with its own back end, used from the
  // same thread as the first.
  RecordingTelemetryService other;
  other.startTelemetry();
  other.backEnd->clear();

  // One thread alternating between two managers; the same name from two texts
  // at different addresses is one command.
  const std::string copy = "xrLocateViews";
  // Each round counts one call on the fixture's service and two on the other, one through each
  // text, hence 10 and 20 below.
  for (int i = 0; i < 10; ++i) {
    service_->startCommand("xrLocateViews");
    service_->endCommand("xrLocateViews", XR_SUCCESS);
    other.startCommand(copy.c_str());
    other.endCommand(copy.c_str(), XR_SUCCESS);
    other.startCommand("xrLocateViews");
    other.endCommand("xrLocateViews", XR_SUCCESS);
  }
  service_->sendCommandsRollup();
  other.sendCommandsRollup();
  EXPECT_EQ(rolledUpCalls(backEnd(), "xrLocateViews"), 10u);
  EXPECT_EQ(rolledUpCalls(*other.backEnd, "xrLocateViews"), 20u);

  // Counts taken before an instance is destroyed are dropped with it.
  service_->startCommand("xrLocateViews");
  service_->endCommand("xrLocateViews", XR_SUCCESS);
  service_->destroyInstance();
  // Telemetry is open again after this, so the null below shows that the earlier count is gone,
  // not merely that nothing could be sent.
  service_->createInstance(appInfo());
  backEnd().clear();
  service_->sendCommandsRollup();
  EXPECT_EQ(backEnd().lastValue(Event::CommandsRollup), "null\n");

  // More names than the per-thread counters have room for, on a thread of their own.
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("xrCommand" + std::to_string(i));
  // The thread has ended before the rollup is requested, so its counts must outlive it. The names
  // outlive the thread as well, because it is joined at once.
  std::thread([&] {
    for (const std::string& name : names) {
      other.startCommand(name.c_str());
      other.endCommand(name.c_str(), XR_SUCCESS);
    }
  }).join();
  other.backEnd->clear();
  other.sendCommandsRollup();
  const nlohmann::json value = nlohmann::json::parse(other.backEnd->lastValue(Event::CommandsRollup));
  // The sizes agree because the other manager's xrLocateViews counts already left with its earlier
  // rollup; an entry left over would make 5001.
  EXPECT_EQ(value.size(), names.size());
  EXPECT_EQ(value["xrCommand0"]["calls"], 1);
  EXPECT_EQ(value["xrCommand4999"]["calls"], 1);
}

}  // namespace
}  // namespace tessaly::test
