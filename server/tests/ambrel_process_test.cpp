// The built `ambrel` program as a child process: its command line, messages
// and exit statuses, the converted scene file, and the service as a real gRPC
// client on loopback sees it.
#include <arpa/inet.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "protocol/synthetic_environment.grpc.pb.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ambrel_test::ChildProcess;
using ambrel_test::startAmbrel;
using ambrel_test::TempDir;

// Expected at the start of standard output in every case of the command-line test, which cuts it
// off before comparing the rest. The match is byte for byte, trailing spaces included.
const std::string kBanner =
    "_______________________________________________________________\n"
    "\n"
    "    ** Spatial Entity JSON Synthetic Environment Server **     \n"
    "_______________________________________________________________\n"
    "\n";

// The usage line names the program as it was called.
const std::string kHelp =
    "Usage: ambrel <json_file_path>\n"
    "  --help : Print help page\n"
    "  --port : Port to listen on (default: 33792)\n"
    "  --address : Address to listen on (default: 127.0.0.1; 0.0.0.0 for every interface)\n"
    "  --newJsonFormat {new_file_name} : Generate new json file with the grpc format\n";

// A small scene with every kind the server reads, its ids in several forms.
const char* kTestScene = R"({
  "anchors": ["AAAAAAAA00004000800000000000000A", "aaaaaaaa-0000-4000-8000-00000000000b",
              "aaaaaaaa-0000-4000-8000-00000000000c", "short"],
  "components": {
    "Locatable": [
      {"anchor": "AAAAAAAA00004000800000000000000A",
       "pose": {"orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}, "position": {"x": 0.0, "y": -1.7, "z": 0.0}}},
      {"anchor": "aaaaaaaa-0000-4000-8000-00000000000b",
       "pose": {"orientation": {"x": -0.7071068, "y": 0.0, "z": 0.0, "w": 0.7071068},
                "position": {"x": 0.25, "y": -1.2, "z": -3.5}}},
      {"anchor": "aaaaaaaa-0000-4000-8000-00000000000c",
       "pose": {"orientation": {"x": 0.0, "y": 1.0, "z": 0.0, "w": 0.0}, "position": {"x": 1.0, "y": 0.5, "z": 2.0}}}],
    "Bounded2D": [{"anchor": "aaaaaaaa-0000-4000-8000-00000000000b",
                   "rect2D": {"offset": {"x": -1.5, "y": -1.0}, "extent": {"width": 3.0, "height": 2.0}}}],
    "Bounded3D": [{"anchor": "aaaaaaaa-0000-4000-8000-00000000000c",
                   "rect3D": {"offset": {"x": -0.5, "y": -0.4, "z": -0.3},
                              "extent": {"width": 1.0, "height": 0.8, "depth": 0.6}}}],
    "RoomLayout": [{"anchor": "AAAAAAAA00004000800000000000000A",
                    "floor": "AAAAAAAA00004000800000000000000B", "ceiling": "aaaaaaaa-0000-4000-8000-00000000000d",
                    "walls": ["AAAAAAAA-0000-4000-8000-00000000000E"]}],
    "SemanticLabels": [{"anchor": "aaaaaaaa-0000-4000-8000-00000000000b", "labels": ["FLOOR"]},
                       {"anchor": "aaaaaaaa-0000-4000-8000-00000000000c", "labels": ["TABLE", "STORAGE"]},
                       {"anchor": "short", "labels": ["LOST"]}],
    "SpaceContainer": [{"anchor": "aaaaaaaa-0000-4000-8000-00000000000b", "spaces": ["AAAA", "aaaaaaaa-0000-4000-8000-00000000000c"]}]
  }
})";

// What kTestScene must turn into. Ids with 32 hex digits come back dashed and in lower case,
// "AAAA" stays as it is, and "short" leaves an empty entity without its LOST label. Each y is
// raised by 1.7: 0.5 becomes 2.2, while -1.2 gives 0.49999994 and -1.7 gives about -4.77e-08
// through float rounding. Several labels are joined by a comma.
const char* kTestSceneAnswer = R"(
  spatialEntities {
    uuid { value: "aaaaaaaa-0000-4000-8000-00000000000a" }
    components { locatable { orientation { w: 1 } position { y: -4.76837158203125e-08 } } }
    components { roomLayout { floorUuid { value: "aaaaaaaa-0000-4000-8000-00000000000b" }
                              ceilingUuid { value: "aaaaaaaa-0000-4000-8000-00000000000d" }
                              wallUuids { value: "aaaaaaaa-0000-4000-8000-00000000000e" } } }
  }
  spatialEntities {
    uuid { value: "aaaaaaaa-0000-4000-8000-00000000000b" }
    components { bounded2D { offset { x: -1.5 y: -1 } extent { width: 3 height: 2 } } }
    components { locatable { orientation { x: -0.7071068 w: 0.7071068 } position { x: 0.25 y: 0.49999994 z: -3.5 } } }
    components { semanticLabels: "FLOOR" }
    components { spaceContainer { uuids { value: "AAAA" } uuids { value: "aaaaaaaa-0000-4000-8000-00000000000c" } } }
  }
  spatialEntities {
    uuid { value: "aaaaaaaa-0000-4000-8000-00000000000c" }
    components { bounded3D { offset { x: -0.5 y: -0.4 z: -0.3 } extent { width: 1 height: 0.8 depth: 0.6 } } }
    components { locatable { orientation { y: 1 } position { x: 1 y: 2.2 z: 2 } } }
    components { semanticLabels: "TABLE,STORAGE" }
  }
  spatialEntities {}
)";

// The stub shares ownership of its channel, so the caller has just the stub to keep alive.
std::unique_ptr<kavren::SyntheticEnvironment::Stub> stubFor(int port) {
  return kavren::SyntheticEnvironment::NewStub(ambrel_test::loopbackChannel(port));
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed call the test is marked failed and the caller goes on with the reply as it
// stands.
kavren::GetSpatialEntitiesResponse entitiesFrom(int port, grpc::Status* status = nullptr) {
  auto stub = stubFor(port);
  grpc::ClientContext context;
  kavren::GetSpatialEntitiesResponse reply;
  grpc::Status result = stub->GetSpatialEntities(&context, google::protobuf::Empty(), &reply);
  EXPECT_TRUE(result.ok()) << result.error_message();
  if (status != nullptr) {
    *status = result;
  }
  return reply;
}

// Runs a table of command lines and checks, for each, the exit status, what follows the banner
// and, where given, standard error. The cases also fix which argument wins when several are wrong
// or repeated.
TEST(AmbrelCommandLine, MessagesAndExitStatuses) {
  TempDir dir;
  const std::string scene = dir.write("scene.json", R"({"anchors": []})");
  // These three fail in the parser itself: an unclosed list, a comment before the object, and a
  // second value after the first. The parser is expected to be strict about all of them.
  const std::string malformed = dir.write("malformed.json", R"({"anchors": [)");
  const std::string withComment = dir.write("comment.json", "// a room\n{}");
  const std::string trailing = dir.write("trailing.json", "{} {}");
  // Valid JSON with one wrong detail: the width is the integer 2 where the other numbers are
  // written as floats. Expected to be refused as an invalid component, not as a parse error.
  const std::string badEntry = dir.write(
      "bad_entry.json",
      R"({"anchors": [], "components": {"Bounded2D": [{"anchor": "x", "rect2D": {"offset": {"x": 0.0, "y": 0.0},
                                                                                  "extent": {"width": 2, "height": 1.0}}}]}})");
  // ambrel's own converted output given back to it, and a misspelt key.
  const std::string convertedForm =
      dir.write("converted_form.json", R"({"spatialEntities": [{"uuid": {"value": "x"}, "components": []}]})");
  const std::string misspelt = dir.write("misspelt.json", R"({"Anchors": ["aaaaaaaa-0000-4000-8000-00000000000f"]})");
  // Shared by the converted-form and the misspelt-key cases: both first get a warning naming the
  // unknown key, then this error, because no known key is left.
  const std::string neither =
      "[Ambrel][ERROR]: The scene file holds neither \"anchors\" nor \"components\": expected an object with an "
      "\"anchors\" list of ids and \"components\" by kind (a file written by --newJsonFormat is not a scene file), "
      "exiting\n";
  // Never created, so it stands for a path that does not exist; the folder below exists but is not
  // a file, and gets the same message.
  const std::string missing = (dir.path() / "missing.json").string();
  const std::string converted = (dir.path() / "converted.json").string();
  const std::string folder = dir.path().string();

  // The cases fill this by position, so a new field belongs at the end and with a default. With
  // both flags false the output must match exactly; prefixOnly is looked at before endOnly.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // what follows the banner; a prefix when `prefixOnly`
    // Used for parse errors, whose text continues with the JSON library's own wording.
    bool prefixOnly = false;
    // Only the end: the GPU set-up's lines come first.
    bool endOnly = false;
    std::optional<std::string> err = std::nullopt;  // standard error, when it is judged
  };
  // The expectations show arguments being taken from left to right: --help after a good path
  // prints the help, after a missing path the path error comes first. A single dash as in -x is
  // read as a path, two dashes as an option. The last case listens on an address from a range
  // reserved for documentation, which no local interface should have, so the start fails.
  std::vector<Case> cases = {
      // Nothing to serve is a failure; the usage goes to standard error.
      {{}, 1, "[Ambrel][INFO]: Spatial Anchor Ambrel exiting\n", false, false, "Usage: ambrel <json_file_path>\n"},
      {{"--help"}, 0, kHelp},
      {{scene, "--port", "1", "--help"}, 0, kHelp},
      {{missing, "--help"}, 1, missing + " is not a valid file path\n"},
      {{missing}, 1, missing + " is not a valid file path\n"},
      {{folder}, 1, folder + " is not a valid file path\n"},
      {{"-x"}, 1, "-x is not a valid file path\n"},
      {{malformed}, 1, "Error parsing file " + malformed + " as JSON: \n  [json.exception.parse_error.101]", true},
      {{withComment}, 1, "Error parsing file " + withComment + " as JSON: \n  [json.exception.parse_error", true},
      {{trailing}, 1, "Error parsing file " + trailing + " as JSON: \n  [json.exception.parse_error", true},
      {{scene, "--newJsonFormat", converted, badEntry}, 1, "[Ambrel][ERROR]: Invalid Bounded2D component, exiting\n"},
      {{convertedForm}, 1,
       "[Ambrel][WARNING]: Unknown top-level key \"spatialEntities\" in the scene file, ignored\n" + neither},
      {{misspelt}, 1, "[Ambrel][WARNING]: Unknown top-level key \"Anchors\" in the scene file, ignored\n" + neither},
      {{"--verbose"}, 1, "[Ambrel][ERROR]: Unknown option --verbose (see --help)\n"},
      {{"--"}, 1, "[Ambrel][ERROR]: Unknown option -- (see --help)\n"},
      {{scene, "--port"}, 1, "[Ambrel][ERROR]: Invalid usage\n"},
      {{scene, "--newJsonFormat"}, 1, "[Ambrel][ERROR]: Invalid usage\n"},
      {{scene, "--address"}, 1, "[Ambrel][ERROR]: Invalid usage\n"},
      // The port's value is taken whatever it looks like.
      {{scene, "--port", "--help"}, 1,
       "[Ambrel][ERROR]: Failed to start server on 127.0.0.1:--help: the port must be a number from 0 to 65535\n"},
      {{scene, "--port", "70000"}, 1,
       "[Ambrel][ERROR]: Failed to start server on 127.0.0.1:70000: the port must be a number from 0 to 65535\n"},
      {{scene, "--port", "-1"}, 1,
       "[Ambrel][ERROR]: Failed to start server on 127.0.0.1:-1: the port must be a number from 0 to 65535\n"},
      {{scene, "--port", "0", "--address", "192.0.2.1"}, 1, "[Ambrel][ERROR]: Failed to start server on 192.0.2.1:0\n",
       false, true},
  };
  // One entry of each kind with a wrong type ends start-up with the kind's message.
  const std::pair<const char*, const char*> badEntries[] = {
      {"Bounded2D", R"({"anchor": "a", "rect2D": {"offset": {"x": 0.0, "y": 0.0}, "extent": {"width": 1.0}}})"},
      {"Bounded3D", R"({"anchor": "a", "rect3D": {"offset": {"x": 0.0, "y": 0.0, "z": 0},
                                                  "extent": {"width": 1.0, "height": 1.0, "depth": 1.0}}})"},
      {"Locatable", R"({"anchor": "a", "pose": {"orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}}})"},
      {"RoomLayout", R"({"anchor": "a", "floor": "b", "ceiling": null, "walls": []})"},
      {"SemanticLabels", R"({"anchor": "a", "labels": {"first": "TABLE"}})"},
      {"SpaceContainer", R"({"spaces": []})"},
  };
  for (const auto& [kind, entry] : badEntries) {
    // Wraps the entry in an otherwise empty scene, giving for SpaceContainer {"anchors": [],
    // "components": {"SpaceContainer": [{"spaces": []}]}}. The message can then come from that one
    // entry alone. The kind in the file name keeps the six files apart.
    std::string file = dir.write(std::string(kind) + ".json",
                                 std::string(R"({"anchors": [], "components": {")") + kind + "\": [" + entry + "]}}");
    // Both flags keep their default, so the error has to be the whole output after the banner.
    cases.push_back({{file}, 1, std::string("[Ambrel][ERROR]: Invalid ") + kind + " component, exiting\n"});
  }

  // Every command line at once; each is its own process.
  std::vector<std::unique_ptr<ChildProcess>> processes;
  for (const Case& c : cases) {
    processes.push_back(std::make_unique<ChildProcess>(AMBREL_PATH, c.args));
  }
  // Uses the same index for the case and its process. All children are already running, so the
  // loop takes about as long as the slowest one, not the sum of all.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string joined;
    for (const std::string& arg : c.args) {
      joined += arg + " ";
    }
    // Adds the command line to every failure reported in this round, since the checks themselves
    // do not say which case they belong to.
    SCOPED_TRACE(joined);
    EXPECT_EQ(processes[i]->waitForExit(10s), c.status);
    std::string out = processes[i]->out();
    // Has to be an ASSERT: substr below throws when the output is shorter than the banner.
    ASSERT_TRUE(out.starts_with(kBanner)) << out;
    std::string rest = out.substr(kBanner.size());
    if (c.prefixOnly) {
      EXPECT_TRUE(rest.starts_with(c.out)) << rest;
    } else if (c.endOnly) {
      EXPECT_TRUE(rest.ends_with(c.out)) << rest;
    } else {
      EXPECT_EQ(rest, c.out);
    }
    // Judged just for the call without arguments, where the usage goes to standard error and the
    // exit message to standard output.
    if (c.err) {
      EXPECT_EQ(processes[i]->err(), *c.err);
    }
  }
  // The refused scene stopped start-up before the converted file was written.
  EXPECT_FALSE(std::filesystem::exists(converted));

  // Called under another name (a link to the program), the usage line says that name.
  const std::filesystem::path renamed = dir.path() / "tessaly-environment";
  // A link changes the name the program is called by without copying it, which is what the usage
  // line is expected to follow.
  std::filesystem::create_symlink(AMBREL_PATH, renamed);
  {
    // Without arguments the usage is the whole of standard error and the status is 1.
    ChildProcess process(renamed.string(), {});
    EXPECT_EQ(process.waitForExit(10s), 1);
    EXPECT_EQ(process.err(), "Usage: tessaly-environment <json_file_path>\n");
  }
  {
    // With --help the usage goes to standard output and the status is 0. The second search makes
    // sure the usual name is not printed beside the new one.
    ChildProcess process(renamed.string(), {"--help"});
    EXPECT_EQ(process.waitForExit(10s), 0);
    const std::string out = process.out();
    EXPECT_NE(out.find("Usage: tessaly-environment <json_file_path>\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Usage: ambrel"), std::string::npos) << out;
  }
}

TEST(AmbrelServing, ClientSeesEveryComponentOfEveryEntity) {
  TempDir dir;
  ambrel_test::Ambrel ambrel = startAmbrel({dir.write("scene.json", kTestScene)});
  // Looks at the output without waiting, so the warning has to be printed by the time startAmbrel
  // returns.
  EXPECT_TRUE(ambrel.process->out().find("[Ambrel][WARNING]: Invalid anchor id short\n") != std::string::npos);

  kavren::GetSpatialEntitiesResponse expected;
  // A failure here means that the expected text above is malformed, not that the server is wrong.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kTestSceneAnswer, &expected));
  kavren::GetSpatialEntitiesResponse served = entitiesFrom(ambrel.port);
  std::string difference;
  google::protobuf::util::MessageDifferencer differencer;
  // Set before Compare, which then writes the differing fields into the string for the failure
  // message.
  differencer.ReportDifferencesToString(&difference);
  // By default the differencer compares floats exactly and repeated fields in order, so the
  // rounding in kTestSceneAnswer and the order of the components both count.
  EXPECT_TRUE(differencer.Compare(expected, served)) << difference;
  // Waits, because the log line may arrive after the client has its reply. The text stops at the
  // colon since the client's port differs from run to run.
  EXPECT_TRUE(ambrel.process->waitForOut("[Ambrel][INFO]: Served spatial entities to client ipv4:127.0.0.1:"));
}

TEST(AmbrelServing, ConvertedJsonAndLastOfRepeatedArguments) {
  TempDir dir;
  // One anchor against the four of the second scene, so the entity count tells which file was
  // served.
  const std::string first = dir.write("first.json", R"({"anchors": ["aaaaaaaa-0000-4000-8000-00000000000f"]})");
  const std::string second = dir.write("second.json", kTestScene);
  const std::string unused = (dir.path() / "unused.json").string();
  const std::string converted = (dir.path() / "converted.json").string();
  // Gives both the scene path and --newJsonFormat twice; the later of each must win, and the
  // earlier output file must not be written.
  ambrel_test::Ambrel ambrel =
      startAmbrel({"--newJsonFormat", unused, first, second, "--newJsonFormat", converted});
  EXPECT_NE(ambrel.process->out().find("[Ambrel][INFO]: Successfully created json file " + converted + "\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(unused));

  // The second scene is served and is what the converted file holds.
  kavren::GetSpatialEntitiesResponse served = entitiesFrom(ambrel.port);
  // Three entities with ids plus the empty one left by "short". An ASSERT, since the checks below
  // index into the list.
  ASSERT_EQ(served.spatialentities_size(), 4);
  std::string text = ambrel_test::readFile(converted);
  // Looks at the raw text because parsing would hide the layout: one space of indent and one after
  // the colon.
  EXPECT_NE(text.find("\n \"spatialEntities\": ["), std::string::npos) << text;
  nlohmann::json json = nlohmann::json::parse(text);
  ASSERT_EQ(json["spatialEntities"].size(), 4u);
  const nlohmann::json& room = json["spatialEntities"][0];
  EXPECT_EQ(room["uuid"]["value"], "aaaaaaaa-0000-4000-8000-00000000000a");
  // The zero must be present in the file, although protobuf's JSON output leaves out default
  // values unless told otherwise.
  EXPECT_EQ(room["components"][0]["locatable"]["orientation"]["x"], 0);
  EXPECT_EQ(room["components"][1]["roomLayout"]["wallUuids"][0]["value"], "aaaaaaaa-0000-4000-8000-00000000000e");
  // Entity 1 is the floor. Its components follow the order in kTestSceneAnswer: bounds 0,
  // locatable 1, labels 2, container 3.
  const nlohmann::json& floor = json["spatialEntities"][1]["components"];
  EXPECT_EQ(floor[0]["bounded2D"]["extent"]["width"], 3);
  EXPECT_EQ(floor[2]["semanticLabels"], "FLOOR");
  EXPECT_EQ(floor[3]["spaceContainer"]["uuids"][0]["value"], "AAAA");
  // The message holds a float, and 0.6f widened to double is about 0.60000002. Equality with 0.6
  // holds only if the number was printed in its short float form.
  EXPECT_EQ(json["spatialEntities"][2]["components"][0]["bounded3D"]["extent"]["depth"].get<double>(), 0.6);
  // Empty lists are printed too.
  EXPECT_EQ(json["spatialEntities"][3], nlohmann::json::parse(R"({"components": []})"));
}

TEST(AmbrelServing, NoScenePathServesNoEntities) {
  ambrel_test::Ambrel ambrel = startAmbrel({});
  // entitiesFrom also expects an OK status, so a refused call cannot pass for an empty scene.
  EXPECT_EQ(entitiesFrom(ambrel.port).spatialentities_size(), 0);
}

TEST(AmbrelServing, BundledSceneIsARoomWithLabelledFurniture) {
  ambrel_test::Ambrel ambrel = startAmbrel({ambrel_test::bundledScene()});
  kavren::GetSpatialEntitiesResponse served = entitiesFrom(ambrel.port);

  std::map<std::string, std::string> labelOf;
  // These pointers, like room and container below, point into served, so served must stay alive
  // and unchanged while they are in use.
  std::map<std::string, const kavren::SpatialEntity*> byId;
  const kavren::RoomLayout* room = nullptr;
  const kavren::SpaceContainer* container = nullptr;
  for (const kavren::SpatialEntity& entity : served.spatialentities()) {
    // The dashed form of an id: 32 hex digits and 4 dashes.
    ASSERT_EQ(entity.uuid().value().size(), 36u);
    byId[entity.uuid().value()] = &entity;
    int locatables = 0;
    for (const kavren::SpatialEntityComponent& component : entity.components()) {
      switch (component.componentType_case()) {
        case kavren::SpatialEntityComponent::kSemanticLabels:
          labelOf[entity.uuid().value()] = component.semanticlabels();
          break;
        case kavren::SpatialEntityComponent::kRoomLayout:
          room = &component.roomlayout();
          break;
        case kavren::SpatialEntityComponent::kSpaceContainer:
          container = &component.spacecontainer();
          break;
        case kavren::SpatialEntityComponent::kLocatable: {
          ++locatables;
          const kavren::Quaternion& q = component.locatable().orientation();
          // A rotation must be a unit quaternion. The one in kTestScene, (-0.7071068, 0, 0,
          // 0.7071068), gives 0.5 + 0.5 = 1 within the tolerance.
          EXPECT_NEAR(q.x() * q.x() + q.y() * q.y() + q.z() * q.z() + q.w() * q.w(), 1.0, 1e-5);
          // Everything stands between the floor and the ceiling of stage space.
          EXPECT_GT(component.locatable().position().y(), -0.01);
          EXPECT_LT(component.locatable().position().y(), 2.7);
          break;
        }
        default:
          break;
      }
    }
    EXPECT_EQ(locatables, 1) << entity.uuid().value();
  }
  // Asserted because both pointers are dereferenced below and stay null when the scene has no such
  // component.
  ASSERT_NE(room, nullptr);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(labelOf[room->flooruuid().value()], "FLOOR");
  EXPECT_EQ(labelOf[room->ceilinguuid().value()], "CEILING");
  ASSERT_EQ(room->walluuids_size(), 4);
  for (const kavren::Uuid& wall : room->walluuids()) {
    EXPECT_EQ(labelOf[wall.value()], "WALL_FACE");
  }
  // A multiset ignores the order but keeps repeats, so the four walls are counted one by one: 1
  // floor, 1 ceiling, 4 walls, 1 table and 1 couch.
  std::multiset<std::string> contained;
  for (const kavren::Uuid& id : container->uuids()) {
    // Checked before the lookup, because operator[] would quietly add an entry for an unknown id.
    ASSERT_TRUE(byId.count(id.value())) << id.value();
    contained.insert(labelOf[id.value()]);
  }
  EXPECT_EQ(contained, (std::multiset<std::string>{"FLOOR", "CEILING", "WALL_FACE", "WALL_FACE", "WALL_FACE",
                                                   "WALL_FACE", "TABLE", "COUCH"}));
  // Planes have 2D bounds, furniture 3D boxes standing on the floor.
  for (const auto& [id, label] : labelOf) {
    const kavren::SpatialEntity& entity = *byId[id];
    bool furniture = label == "TABLE" || label == "COUCH";
    bool has2D = false, has3D = false;
    float y = 0, bottom = 0;
    for (const kavren::SpatialEntityComponent& component : entity.components()) {
      has2D = has2D || component.has_bounded2d();
      has3D = has3D || component.has_bounded3d();
      if (component.has_locatable()) {
        y = component.locatable().position().y();
      }
      if (component.has_bounded3d()) {
        bottom = component.bounded3d().offset().y();
      }
    }
    EXPECT_EQ(has2D, !furniture) << label;
    EXPECT_EQ(has3D, furniture) << label;
    if (furniture) {
      // The position plus the lower edge of the box gives the height of its underside: a box
      // placed at 0.4 with a y offset of -0.4 stands at 0.
      EXPECT_NEAR(y + bottom, 0.0, 1e-4) << label;
    }
  }
}

TEST(AmbrelServing, PassthroughCallsAnswerAsAServerThatCannotRender) {
  // A Vulkan loader that finds no driver: the server still serves entities.
  TempDir dir;
  // The child inherits this variable, and its Vulkan loader finds no driver file at the path. It
  // is unset once the child is started, so that later tests start theirs with the usual drivers.
  setenv("VK_ICD_FILENAMES", (dir.path() / "no_such_driver.json").c_str(), 1);
  ambrel_test::Ambrel ambrel = startAmbrel({ambrel_test::bundledScene()});
  unsetenv("VK_ICD_FILENAMES");
  // Depending on the loader's version, the instance or the device list is refused.
  const std::string out = ambrel.process->out();
  // Either message is the one logged by VulkanDevice: an empty device list in getPhysicalDeviceVK,
  // or a refused instance in createInstanceVK, where -9 is VK_ERROR_INCOMPATIBLE_DRIVER.
  EXPECT_TRUE(out.find("[Ambrel][ERROR]: No physical devices found\n") != std::string::npos ||
              out.find("[Ambrel][ERROR]: vkCreateInstance failed with error -9\n") != std::string::npos)
      << out;
  EXPECT_EQ(out.find("Vulkan initialized successfully"), std::string::npos);
  EXPECT_GT(entitiesFrom(ambrel.port).spatialentities_size(), 0);
  auto stub = stubFor(ambrel.port);

  // Started before connecting: refused, no graphics.
  {
    grpc::ClientContext context;
    auto reader = stub->StartPassthrough(&context, google::protobuf::Empty());
    kavren::PassthroughFrame frame;
    // Read returning false means that the stream has ended without a frame; Finish then gives the
    // status.
    EXPECT_FALSE(reader->Read(&frame));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "");
    EXPECT_TRUE(ambrel.process->waitForOut("[Ambrel][ERROR]: Graphics resources not initialzed successfully\n"));
  }
  // Both kinds of frame data must be refused alike, with no texture in the reply.
  for (kavren::PassthroughFramesDataType type : {kavren::JpgRGB, kavren::GpuHandleRGBA}) {
    grpc::ClientContext context;
    kavren::ConnectPassthroughRequest request;
    request.set_datatype(type);
    request.mutable_resolution()->set_width(640);
    request.mutable_resolution()->set_height(480);
    kavren::ConnectPassthroughResponse reply;
    grpc::Status status = stub->ConnectPassthrough(&context, request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "");
    EXPECT_EQ(reply.lefteyetextures_size(), 0);
  }
  EXPECT_TRUE(ambrel.process->waitForOut("[Ambrel][ERROR]: Failed to setup graphics resources\n"));
  {
    grpc::ClientContext context;
    kavren::ConnectPassthroughRequest request;
    // Answered with INVALID_ARGUMENT where 640 by 480 above got CANCELLED, so the size has to be
    // judged before the missing graphics are.
    request.mutable_resolution()->set_width(8192);
    request.mutable_resolution()->set_height(8192);
    kavren::ConnectPassthroughResponse reply;
    EXPECT_EQ(stub->ConnectPassthrough(&context, request, &reply).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  {
    grpc::ClientContext context;
    auto reader = stub->GetPassthroughFrames(&context, kavren::GetPassthroughFramesRequest());
    kavren::PassthroughFrame frame;
    EXPECT_FALSE(reader->Read(&frame));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
  EXPECT_TRUE(ambrel.process->running());
}

TEST(AmbrelServing, ConcurrentClientsAndAKilledClientLeaveItServing) {
  ambrel_test::Ambrel ambrel = startAmbrel({ambrel_test::bundledScene()});
  // Taken while nothing else runs; the later calls are measured against this count.
  const int expected = entitiesFrom(ambrel.port).spatialentities_size();
  ASSERT_GT(expected, 0);

  // A client process killed in the middle of its eye-view call.
  ChildProcess probe(PROBE_CLIENT_PATH, {std::to_string(ambrel.port)});
  // Waiting for this line makes sure that the kill below hits an open call and not a client still
  // starting.
  ASSERT_TRUE(probe.waitForOut("streaming\n")) << probe.out() << probe.err();

  // Two clients at once, each on its own connection, while the probe's call is open.
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    // c is captured by value because the loop changes it while the thread runs. The rest goes by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      auto stub = stubFor(ambrel.port);
      for (int i = 0; i < 20; ++i) {
        grpc::ClientContext context;
        kavren::GetSpatialEntitiesResponse reply;
        if (stub->GetSpatialEntities(&context, google::protobuf::Empty(), &reply).ok() &&
            reply.spatialentities_size() == expected) {
          ++served;
        }
        // Client 0 makes one extra call in its sixth round, cancelled before it starts. It is not
        // added to served.
        if (c == 0 && i == 5) {
          // A client abandons its call before the answer.
          grpc::ClientContext abandoned;
          abandoned.TryCancel();
          stub->GetSpatialEntities(&abandoned, google::protobuf::Empty(), &reply);
        }
      }
    });
    // The kill comes after the first client has been started and before the second, so ordinary
    // calls surround the broken connection.
    if (c == 0) {
      probe.kill(SIGKILL);
    }
  }
  for (std::thread& client : clients) {
    client.join();
  }
  // 2 clients with 20 calls each, all answered in full.
  EXPECT_EQ(served, 40);
  // Death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(probe.waitForExit(5s), 128 + SIGKILL);

  // A connection that sends garbage and closes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(ambrel.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Opens like an HTTP/2 client and then breaks off into nonsense, so the server's protocol code
  // gets to read it. The text contains zero bytes, hence sizeof below and not strlen.
  const char garbage[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04\x00garbage";
  EXPECT_GT(write(fd, garbage, sizeof(garbage)), 0);
  close(fd);

  // The probe's eye-view call ends on the server; it still serves.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(entitiesFrom(ambrel.port).spatialentities_size(), expected);
  EXPECT_TRUE(ambrel.process->running());
}

// Threads of a running process.
int threadCount(pid_t pid) {
  // Linux lists one directory per thread under /proc/<pid>/task, so counting the entries counts
  // the threads at that moment.
  int count = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

// Eye-view streams that wait for a ConnectPassthrough that never comes hold
// no server thread each, and ordinary calls are answered meanwhile.
TEST(AmbrelServing, WaitingEyeViewStreamsHoldNoThreadEach) {
  ambrel_test::Ambrel ambrel = startAmbrel({ambrel_test::bundledScene()});
  auto stub = stubFor(ambrel.port);
  const int expected = entitiesFrom(ambrel.port).spatialentities_size();
  // Lets threads from start-up and the first call settle, so that the idle count is a fair base.
  std::this_thread::sleep_for(300ms);
  const int idle = threadCount(ambrel.process->pid());

  constexpr int kStreams = 200;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  // Sized in advance because each stream keeps a pointer to its element; growing the vector would
  // move them. The contexts are held by pointer for the same reason.
  std::vector<google::protobuf::Empty> replies(kStreams);
  std::vector<std::unique_ptr<grpc::ClientWriter<kavren::UpdateEyeViewRequest>>> writers;
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    writers.push_back(stub->SendEyeViews(contexts.back().get(), &replies[i]));
    // One message goes out on each stream, but no ConnectPassthrough follows, so the server has to
    // keep them waiting.
    writers.back()->Write(kavren::UpdateEyeViewRequest());
  }
  // Several pauses of every stream have passed; none has ended yet.
  std::this_thread::sleep_for(1s);
  const int waiting = threadCount(ambrel.process->pid());
  // Leaves room for 4 extra threads against 200 streams; a thread per stream would go far beyond
  // it.
  EXPECT_LE(waiting, idle + 4) << "idle " << idle << " threads";

  const auto start = std::chrono::steady_clock::now();
  kavren::GetSpatialEntitiesResponse reply;
  grpc::ClientContext context;
  ASSERT_TRUE(stub->GetSpatialEntities(&context, google::protobuf::Empty(), &reply).ok());
  const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(reply.spatialentities_size(), expected);
  std::printf("%d threads idle, %d with %d waiting streams; an ordinary call answered in %lld ms\n", idle, waiting,
              kStreams, static_cast<long long>(answered.count()));
  // The old thread-per-stream server took over half a second here.
  EXPECT_LT(answered, 300ms);

  // Streams whose client gives up end at once.
  for (auto& c : contexts) c->TryCancel();
  // Finish is called after all the streams have been cancelled, so each one's end does not depend
  // on the others being collected first.
  for (auto& w : writers) EXPECT_EQ(w->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(ambrel.process->running());
}

// A loopback port that was free a moment ago: bound by the system, then released.
std::string freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-filled, so the port is 0 and bind lets the system choose one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Overwrites the address with the one really bound; the chosen port is read from it below, in
  // network byte order.
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

TEST(AmbrelServing, ExplicitPortAndPortInUse) {
  std::string port;
  std::unique_ptr<ChildProcess> first;
  // Another process may take the released port first; try a few.
  for (int attempt = 0; attempt < 3 && !first; ++attempt) {
    port = freeLoopbackPort();
    first = std::make_unique<ChildProcess>(AMBREL_PATH, std::vector<std::string>{ambrel_test::bundledScene(), "--port", port});
    // No such line in time counts as a lost port: the process is dropped and the loop tries
    // another, up to three in all.
    if (!first->waitForOut("[Ambrel][INFO]: Server started on 127.0.0.1:" + port + "\n")) {
      first.reset();
    }
  }
  ASSERT_TRUE(first);
  EXPECT_GT(entitiesFrom(std::stoi(port)).spatialentities_size(), 0);

  // Same port while the first server holds it: the second must exit with 1 and leave the first
  // running.
  ChildProcess second(AMBREL_PATH, {ambrel_test::bundledScene(), "--port", port});
  EXPECT_EQ(second.waitForExit(10s), 1);
  EXPECT_NE(second.out().find("[Ambrel][ERROR]: Failed to start server on 127.0.0.1:" + port + "\n"),
            std::string::npos)
      << second.out();
  EXPECT_TRUE(first->running());
}

// A termination signal ends a serving ambrel by that same signal, whatever its
// threads are waiting in at the time (a server thread blocked in gRPC's own
// waits must not keep it running).
TEST(AmbrelServing, TerminationSignalsEndItBySignal) {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    ambrel_test::Ambrel ambrel = startAmbrel({ambrel_test::bundledScene()});
    ASSERT_TRUE(ambrel.process);
    // A finished call shows that the server is really serving before the signal arrives.
    EXPECT_GT(entitiesFrom(ambrel.port).spatialentities_size(), 0);
    ambrel.process->kill(signalNumber);
    // Expects 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP. A server that caught the signal
    // and exited with 0 would fail here.
    EXPECT_EQ(ambrel.process->waitForExit(60s), 128 + signalNumber) << ambrel.process->out();
  }
}

}  // namespace
