// Wire and JSON behaviour of the environment protocol, checked against bytes
// written out by hand so that a wrong field number or type shows up here
// rather than between the runtime and the server.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/synthetic_environment.grpc.pb.h"
#include "protocol/synthetic_environment.pb.h"

namespace {

// Takes unsigned values so that hex numbers above 0x7f and character literals can share one list
// without a narrowing error. Zero bytes are kept, which a plain C string would cut off. Each value
// should fit in a byte, as the cast keeps only the low eight bits.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Zero numbers and enums are printed too, so the expected strings show fields that the wire format
// leaves out. A failed conversion is reported against the calling test.
std::string toJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &out, options).ok());
  return out;
}

// A tag byte is the field number shifted left by three plus the wire type: w is field 4 with type
// 5, so 4 * 8 + 5 = 0x25. The position's y was never set and takes no bytes, which leaves two
// fields of five bytes, length 0x0a.
TEST(ProtocolWire, PoseAndFloatsAreFixed32LittleEndianInFieldOrder) {
  kavren::Pose pose;
  pose.mutable_orientation()->set_w(1.0f);    // 0x3f800000
  pose.mutable_position()->set_x(-2.0f);      // 0xc0000000
  pose.mutable_position()->set_z(0.5f);       // 0x3f000000
  // orientation (1, len 5: w = field 4 fixed32), position (2, len 10: x, z).
  EXPECT_EQ(pose.SerializeAsString(),
            bytes({0x0a, 0x05, 0x25, 0x00, 0x00, 0x80, 0x3f,
                   0x12, 0x0a, 0x0d, 0x00, 0x00, 0x00, 0xc0, 0x1d, 0x00, 0x00, 0x00, 0x3f}));

  // Negative zero is not the zero value and is written.
  kavren::Vector3 v;
  // -0.0f equals 0.0f in a C++ comparison, but its bits are 0x80000000, so the field is only
  // written if the check for zero looks at the bits.
  v.set_y(-0.0f);
  EXPECT_EQ(v.SerializeAsString(), bytes({0x15, 0x00, 0x00, 0x00, 0x80}));
}

TEST(ProtocolWire, PassthroughMessagesUseTheirFieldNumbers) {
  kavren::PassthroughFrame frame;
  // As a varint, 300 is split into groups of seven bits, lowest first: 44 with the continuation
  // bit gives 0xac, then 2, and 44 + 2 * 128 = 300.
  frame.set_timestamp(300);
  frame.set_frameindex(1);
  // The count constructor makes a one-byte string holding zero. The literal "\0" would be taken as
  // an empty C string, and an empty field is not written.
  frame.set_lefteyebuffer(std::string(1, '\0'));
  frame.set_righteyebuffer("a");
  frame.set_lefteyedepthbuffer("b");
  frame.set_righteyedepthbuffer("c");
  EXPECT_EQ(frame.SerializeAsString(),
            bytes({0x08, 0xac, 0x02, 0x10, 0x01, 0x1a, 0x01, 0x00, 0x22, 0x01, 'a', 0x2a, 0x01, 'b', 0x32, 0x01, 'c'}));

  kavren::ConnectPassthroughRequest request;
  request.set_datatype(kavren::GpuHandleRGBA);
  request.set_colormode(kavren::Grayscale);
  // 640 is 0x80 0x05 (0 + 5 * 128) and 480 is 0xe0 0x03 (96 + 3 * 128), so with two tags the
  // nested message has length 6.
  request.mutable_resolution()->set_width(640);
  request.mutable_resolution()->set_height(480);
  EXPECT_EQ(request.SerializeAsString(),
            bytes({0x08, 0x01, 0x10, 0x01, 0x1a, 0x06, 0x08, 0x80, 0x05, 0x10, 0xe0, 0x03}));

  kavren::ConnectPassthroughResponse response;
  response.add_lefteyetextures()->set_value(7);
  response.add_righteyetextures()->set_value(8);
  response.add_lefteyedepthtextures()->set_value(9);
  response.add_righteyedepthtextures()->set_value(10);
  // An element of a repeated message field is written even when empty, here as the tag 0x2a and
  // length 0.
  response.add_clientstartingpoints();
  EXPECT_EQ(response.SerializeAsString(),
            bytes({0x0a, 0x02, 0x08, 0x07, 0x12, 0x02, 0x08, 0x08, 0x1a, 0x02, 0x08, 0x09, 0x22, 0x02, 0x08, 0x0a,
                   0x2a, 0x00}));

  kavren::UpdateEyeViewRequest views;
  // Lengths build up from the inside: tag and float make 5 bytes, and the fov's own tag and length
  // make it 7. The left view is never touched and leaves no bytes.
  views.mutable_righteyeview()->mutable_fov()->set_angledown(-1.0f);  // 0xbf800000
  EXPECT_EQ(views.SerializeAsString(), bytes({0x12, 0x07, 0x12, 0x05, 0x25, 0x00, 0x00, 0x80, 0xbf}));
}

TEST(ProtocolWire, EveryComponentMemberHasItsFieldNumber) {
  struct Case {
    const char* member;
    unsigned tag;  // (field number << 3) | wire type
    kavren::SpatialEntityComponent::ComponentTypeCase expectedCase;
    void (*set)(kavren::SpatialEntityComponent&);
  };
  // Storable is an enum and has wire type 0, so its tag is 2 * 8 = 0x10; the others are
  // length-delimited, type 2, as in 10 * 8 + 2 = 0x52. A new member of the one-of needs a row
  // here.
  const Case cases[] = {
      {"locatable", 0x0a, kavren::SpatialEntityComponent::kLocatable,
       [](kavren::SpatialEntityComponent& c) { c.mutable_locatable(); }},
      {"storable", 0x10, kavren::SpatialEntityComponent::kStorable,
       [](kavren::SpatialEntityComponent& c) { c.set_storable(kavren::local); }},
      {"sharable", 0x1a, kavren::SpatialEntityComponent::kSharable,
       [](kavren::SpatialEntityComponent& c) { c.mutable_sharable(); }},
      {"bounded2D", 0x22, kavren::SpatialEntityComponent::kBounded2D,
       [](kavren::SpatialEntityComponent& c) { c.mutable_bounded2d(); }},
      {"bounded3D", 0x2a, kavren::SpatialEntityComponent::kBounded3D,
       [](kavren::SpatialEntityComponent& c) { c.mutable_bounded3d(); }},
      {"semanticLabels", 0x32, kavren::SpatialEntityComponent::kSemanticLabels,
       [](kavren::SpatialEntityComponent& c) { c.set_semanticlabels(""); }},
      {"roomLayout", 0x3a, kavren::SpatialEntityComponent::kRoomLayout,
       [](kavren::SpatialEntityComponent& c) { c.mutable_roomlayout(); }},
      {"spaceContainer", 0x42, kavren::SpatialEntityComponent::kSpaceContainer,
       [](kavren::SpatialEntityComponent& c) { c.mutable_spacecontainer(); }},
      {"triangleMesh", 0x4a, kavren::SpatialEntityComponent::kTriangleMesh,
       [](kavren::SpatialEntityComponent& c) { c.mutable_trianglemesh(); }},
      {"dynamicObject", 0x52, kavren::SpatialEntityComponent::kDynamicObject,
       [](kavren::SpatialEntityComponent& c) { c.mutable_dynamicobject(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    kavren::SpatialEntityComponent component;
    // Starts with another member filled in, so a setter that failed to clear it would leave its
    // text in the output and break the size check below.
    component.set_semanticlabels("previous member");
    c.set(component);  // setting one member clears the other
    ASSERT_EQ(component.componentType_case(), c.expectedCase);
    // Two bytes are expected: the tag, and either a zero length or a one-byte enum value. The size
    // is asserted before wire[0] is read.
    std::string wire = component.SerializeAsString();
    // A one-of member is written even when it holds its zero value.
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(wire[0]), c.tag);
    // The generated case constants equal the field numbers, so shifting the wire type out of the
    // tag must give the same number.
    EXPECT_EQ(static_cast<int>(c.expectedCase), static_cast<int>(c.tag >> 3));

    kavren::SpatialEntityComponent back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(back.componentType_case(), c.expectedCase);
  }

  kavren::SpatialEntityComponent none;
  EXPECT_EQ(none.componentType_case(), 0);
  EXPECT_TRUE(none.SerializeAsString().empty());
}

// The outer length 0x20 is the sum of the three parts with their headers: 6 for the uuid, 7 for
// the labels and 19 for the room. The room's 0x0f is three wrapped uuids of 5 bytes each.
TEST(ProtocolWire, EntityAnswerNestsUuidAndComponents) {
  kavren::GetSpatialEntitiesResponse answer;
  kavren::SpatialEntity* entity = answer.add_spatialentities();
  entity->mutable_uuid()->set_value("ab");
  entity->add_components()->set_semanticlabels("A,B");
  kavren::RoomLayout* room = entity->add_components()->mutable_roomlayout();
  room->mutable_flooruuid()->set_value("f");
  room->mutable_ceilinguuid()->set_value("c");
  room->add_walluuids()->set_value("w");
  EXPECT_EQ(answer.SerializeAsString(),
            bytes({0x0a, 0x20,                                      // spatialEntities
                   0x0a, 0x04, 0x0a, 0x02, 'a', 'b',                // uuid
                   0x12, 0x05, 0x32, 0x03, 'A', ',', 'B',           // semanticLabels
                   0x12, 0x11, 0x3a, 0x0f,                          // roomLayout
                   0x0a, 0x03, 0x0a, 0x01, 'f', 0x12, 0x03, 0x0a, 0x01, 'c', 0x1a, 0x03, 0x0a, 0x01, 'w'}));

  kavren::SpaceContainer container;
  container.add_uuids()->set_value("x");
  EXPECT_EQ(container.SerializeAsString(), bytes({0x0a, 0x03, 0x0a, 0x01, 'x'}));
  kavren::DynamicObject object;
  // The cast sets the enum by number, so the check does not depend on an enumerator's name.
  object.set_classtype(static_cast<kavren::DynamicObjectType>(3));
  EXPECT_EQ(object.SerializeAsString(), bytes({0x08, 0x03}));
}

// Packed, the numbers share one tag 0x12 and a byte length of 4, since 300 takes two bytes.
// Unpacked, each number has its own tag 0x10. A parser has to accept both, so the second half
// feeds in the form that the serializer does not produce.
TEST(ProtocolWire, TriangleIndicesArePackedAndBothFormsParse) {
  kavren::TriangleMesh mesh;
  mesh.add_indices(1);
  mesh.add_indices(2);
  mesh.add_indices(300);
  EXPECT_EQ(mesh.SerializeAsString(), bytes({0x12, 0x04, 0x01, 0x02, 0xac, 0x02}));

  kavren::TriangleMesh unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(bytes({0x10, 0x01, 0x10, 0x02, 0x10, 0xac, 0x02})));
  ASSERT_EQ(unpacked.indices_size(), 3);
  EXPECT_EQ(unpacked.indices(2), 300u);
}

TEST(ProtocolWire, OpenEnumsKeepUnknownValuesAndBadUtf8IsRejected) {
  kavren::ConnectPassthroughRequest request;
  ASSERT_TRUE(request.ParseFromString(bytes({0x08, 0x07})));
  EXPECT_EQ(static_cast<int>(request.datatype()), 7);
  // The number survives a round trip, so a message passed on by an older reader does not lose a
  // newer value.
  EXPECT_EQ(request.SerializeAsString(), bytes({0x08, 0x07}));

  kavren::Uuid uuid;
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. Below, 0xff can never
  // occur in UTF-8 at all.
  EXPECT_FALSE(uuid.ParseFromString(bytes({0x0a, 0x02, 0xc3, 0x28})));
  kavren::SpatialEntityComponent component;
  EXPECT_FALSE(component.ParseFromString(bytes({0x32, 0x01, 0xff})));
  // bytes fields carry anything.
  kavren::PassthroughFrame frame;
  EXPECT_TRUE(frame.ParseFromString(bytes({0x1a, 0x02, 0xc3, 0x28})));

  // Absent views read as the all-zero view.
  kavren::UpdateEyeViewRequest views;
  ASSERT_TRUE(views.ParseFromString(bytes({0x0a, 0x00})));
  // Presence has to be asked for separately: the getters below return default values for an absent
  // view without creating it, and the orientation's w is then 0, not the 1 of an identity
  // rotation.
  EXPECT_FALSE(views.has_righteyeview());
  EXPECT_EQ(views.righteyeview().fov().angleleft(), 0.0f);
  EXPECT_EQ(views.righteyeview().pose().orientation().w(), 0.0f);
}

// Printing zero values applies to numbers and enums but not to unset messages: position was
// touched and shows three zeros, while the orientation beside it is missing. An empty message that
// is present prints as {}.
TEST(ProtocolJson, FieldNamesAsDeclaredAndEnumsByName) {
  kavren::GetSpatialEntitiesResponse answer;
  kavren::SpatialEntity* entity = answer.add_spatialentities();
  entity->add_components()->mutable_bounded2d();
  entity->add_components()->set_storable(kavren::local);
  entity->add_components()->mutable_locatable()->mutable_position();
  EXPECT_EQ(toJson(answer),
            R"({"spatialEntities":[{"components":[{"bounded2D":{}},{"storable":"local"},)"
            R"({"locatable":{"position":{"x":0,"y":0,"z":0}}}]}]})");

  kavren::ConnectPassthroughRequest request;
  request.set_datatype(kavren::GpuHandleRGBA);
  // The colour mode was never set, yet its zero value is printed by name; the unset resolution is
  // left out.
  EXPECT_EQ(toJson(request), R"({"dataType":"GpuHandleRGBA","colorMode":"Color"})");

  kavren::UpdateEyeViewRequest views;
  views.mutable_lefteyeview();
  EXPECT_EQ(toJson(views), R"({"leftEyeView":{}})");
}

// Reads the descriptors compiled into the test, so no server or channel is needed. Methods are
// compared by position, which makes a changed order fail as well as a changed name, type or
// streaming kind.
TEST(ProtocolService, MethodsInSchemaOrderWithTheirPathsAndKinds) {
  EXPECT_STREQ(kavren::SyntheticEnvironment::service_full_name(), "kavren.SyntheticEnvironment");
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("kavren.SyntheticEnvironment");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "protocol/synthetic_environment.proto");
  struct Method {
    const char* name;
    const char* input;
    const char* output;
    bool clientStreaming;
    bool serverStreaming;
  };
  const Method expected[] = {
      {"GetPassthroughFrames", "kavren.GetPassthroughFramesRequest", "kavren.PassthroughFrame", false, true},
      {"SendEyeViews", "kavren.UpdateEyeViewRequest", "google.protobuf.Empty", true, false},
      {"GetSpatialEntities", "google.protobuf.Empty", "kavren.GetSpatialEntitiesResponse", false, false},
      {"ConnectPassthrough", "kavren.ConnectPassthroughRequest", "kavren.ConnectPassthroughResponse", false, false},
      {"StartPassthrough", "google.protobuf.Empty", "kavren.PassthroughFrame", false, true},
  };
  // Asserted, not just expected, because the loop reads five methods by index.
  ASSERT_EQ(service->method_count(), 5);
  for (int i = 0; i < 5; ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(method->name(), expected[i].name);
    // gRPC addresses a call by this path, so renaming the package, service or method would cut off
    // peers built with the old name.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              std::string("/kavren.SyntheticEnvironment/") + expected[i].name);
    EXPECT_EQ(method->input_type()->full_name(), expected[i].input);
    EXPECT_EQ(method->output_type()->full_name(), expected[i].output);
    EXPECT_EQ(method->client_streaming(), expected[i].clientStreaming);
    EXPECT_EQ(method->server_streaming(), expected[i].serverStreaming);
  }
}

}  // namespace
