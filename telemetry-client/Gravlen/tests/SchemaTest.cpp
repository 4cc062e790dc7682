// The embedded schema of the viewer record types, read through the graph
// schema interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "schema_model_generated.h"
#include "toolcraft/deskmetrics/viewerdatamodel/PrecompiledSchema.h"

namespace {

using orsolo::mobile::kelvane::GraphSchema;
using ombrix::wqz::kelvane::generated::precompiledSchema;

// Reads the embedded schema in two ways and checks that both give the expected model. Most tests
// go through the GraphSchema interface, looking up types by name or id and then their fields,
// primary keys and subtypes. The last one opens the raw FlatBuffers image and checks the layout
// and content on which those lookups depend. The expected tables repeat the schema by hand, so a
// schema change has to be made here too. This helper turns C strings into std::string so that
// lists compare by text and not by pointer.
std::vector<std::string> texts(const std::vector<const char*>& names) { return {names.begin(), names.end()}; }

TEST(EmbeddedSchema, TypesByNameAndId) {
  const auto& schema = precompiledSchema();
  // Every call returns the same object, so type pointers can be compared directly in the tests
  // below.
  EXPECT_EQ(&schema, &precompiledSchema());
  // Counts object types only; the scalar String is not among the eight, though it is found by
  // name.
  EXPECT_EQ(schema.typeSize(), 8u);

  const GraphSchema::Type* string = schema.typeForName("String");
  ASSERT_NE(string, nullptr);
  EXPECT_TRUE(string->isScalar());
  // Id 0 is shared with no object type, as their ids start at 1.
  EXPECT_EQ(string->typeId(), 0u);
  EXPECT_EQ(schema.typeForId(0), nullptr);  // scalars are not reachable by id

  const GraphSchema::Type* viewer = schema.typeForName("Viewer");
  ASSERT_NE(viewer, nullptr);
  EXPECT_FALSE(viewer->isScalar());
  EXPECT_EQ(viewer->typeId(), 8u);
  EXPECT_STREQ(viewer->name(), "Viewer");
  EXPECT_EQ(schema.typeForId(8), viewer);
  EXPECT_EQ(schema.typeForName("Viewer"), viewer);
  EXPECT_EQ(schema.typeForKnownGeneratedName("Viewer"), viewer);
  // Ids run from 1 to 8, so 9 is the first one past the end and gives null.
  EXPECT_EQ(schema.typeForId(9), nullptr);

  // Exact names only: a prefix, a longer name or another case find nothing.
  for (const char* name : {"Use", "Users", "user", "", "Strin", "Zzz"}) {
    EXPECT_EQ(schema.typeForName(name), nullptr) << name;
  }
  // The key need not be terminated.
  const char text[] = "UserXYZ";
  // Only the first four characters are passed, so the lookup must honour the length and find
  // "User", id 7, without reading on to a terminator.
  EXPECT_EQ(schema.typeForName(veloxa::StringPiece(text, 4)), schema.typeForId(7));
}

TEST(EmbeddedSchema, AllTypeNamesAndIds) {
  const auto& schema = precompiledSchema();
  // The position in this list fixes the id, counted from 1: "User" is at index 6 and has id 7.
  // Inserting a type in the middle would shift the ids after it, along with the numbers written
  // into the node keys of other tests.
  const std::vector<std::string> objects = {"AddPushTokenResponsePayload", "CoreApplication", "Mutation",
                                            "PlatformAuthorizedApplication", "PushToken", "Query", "User", "Viewer"};
  // Scalar names come before the object names in the full list, so it has nine entries against a
  // typeSize() of 8.
  std::vector<std::string> expected = {"String"};
  expected.insert(expected.end(), objects.begin(), objects.end());
  EXPECT_EQ(texts(schema.allTypeNames()), expected);
  for (std::uint32_t id = 1; id <= objects.size(); ++id) {
    const GraphSchema::Type* t = schema.typeForId(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name(), objects[id - 1]);
    EXPECT_EQ(schema.typeForName(objects[id - 1]), t);
  }
}

// Expected description of one object type. The field names must stand in the order the schema
// reports them, because the lists are compared element by element.
struct TypeCase {
  const char* name;
  const char* primaryKey;  // null: none
  std::vector<std::string> fields;
};

TEST(EmbeddedSchema, FieldsAndPrimaryKeys) {
  const std::vector<TypeCase> cases = {
      {"AddPushTokenResponsePayload", nullptr, {"client_mutation_id", "token"}},
      {"CoreApplication", "id", {"display_name", "id"}},
      {"Mutation", nullptr, {"add_push_token"}},
      {"PlatformAuthorizedApplication", "id", {"display_name", "id"}},
      {"PushToken", "id", {"app_version", "device_id", "id", "os_version", "owner", "push_token", "token_app"}},
      {"Query", nullptr, {"viewer"}},
      {"User", "id", {"alias", "id", "name"}},
      {"Viewer", nullptr, {"user"}},
  };
  const auto& schema = precompiledSchema();
  for (const auto& c : cases) {
    // Names the type in each failure message, since the checks below share their lines across all
    // cases.
    SCOPED_TRACE(c.name);
    const GraphSchema::Type* t = schema.typeForName(c.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(texts(t->allFieldNames()), c.fields);
    EXPECT_EQ(t->hasPrimaryKeyField(), c.primaryKey != nullptr);
    if (c.primaryKey != nullptr) {
      ASSERT_NE(t->primaryKeyFieldName(), nullptr);
      EXPECT_STREQ(t->primaryKeyFieldName(), c.primaryKey);
    } else {
      EXPECT_EQ(t->primaryKeyFieldName(), nullptr);
    }
    for (const auto& f : c.fields) {
      auto field = t->fieldForName(f);
      ASSERT_NE(field, nullptr) << f;
      EXPECT_EQ(field->name(), f);
      EXPECT_FALSE(field->isPlural());
      EXPECT_NE(field->type(), nullptr);
    }
    // An unknown field gives null, not an exception.
    EXPECT_EQ(t->fieldForName("nope"), nullptr);
  }
}

// One expected link from a field to its type, where the scalar flag must agree with the kind of
// the named type.
struct FieldTypeCase {
  const char* type;
  const char* field;
  const char* fieldType;
  bool scalar;
};

TEST(EmbeddedSchema, FieldTypes) {
  const std::vector<FieldTypeCase> cases = {
      {"Viewer", "user", "User", false},
      {"PushToken", "id", "String", true},
      {"PushToken", "owner", "User", false},
      {"PushToken", "token_app", "PlatformAuthorizedApplication", false},
      {"AddPushTokenResponsePayload", "token", "PushToken", false},
      {"Mutation", "add_push_token", "AddPushTokenResponsePayload", false},
      {"Query", "viewer", "Viewer", false},
      {"User", "alias", "String", true},
  };
  const auto& schema = precompiledSchema();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    auto field = schema.typeForName(c.type)->fieldForName(c.field);
    ASSERT_NE(field, nullptr);
    ASSERT_NE(field->type(), nullptr);
    // A field's type is the very object that the schema returns by name, so this pointer
    // comparison is enough and no names need comparing.
    EXPECT_EQ(field->type(), schema.typeForName(c.fieldType));
    EXPECT_EQ(field->type()->isScalar(), c.scalar);
  }
  EXPECT_EQ(schema.typeForName("Viewer")->fieldForName("user")->type()->typeId(), 7u);
  // Each lookup makes a new field object.
  auto a = schema.typeForName("User")->fieldForName("id");
  auto b = schema.typeForName("User")->fieldForName("id");
  // Both objects are still alive here, so different addresses really mean two objects and not
  // reused memory. Field pointers therefore cannot serve as identity, unlike type pointers.
  EXPECT_NE(a.get(), b.get());
}

TEST(EmbeddedSchema, SubtypesAndFulfilment) {
  const auto& schema = precompiledSchema();
  const GraphSchema::Type* platform = schema.typeForName("PlatformAuthorizedApplication");
  const GraphSchema::Type* core = schema.typeForName("CoreApplication");
  const GraphSchema::Type* string = schema.typeForName("String");
  // Fulfilment runs one way: CoreApplication can stand in for PlatformAuthorizedApplication but
  // not the reverse. An object type also fulfils itself.
  EXPECT_TRUE(platform->isFulfilledBy("CoreApplication"));
  EXPECT_TRUE(platform->isFulfilledBy(core));
  EXPECT_TRUE(platform->isFulfilledBy(platform));
  EXPECT_TRUE(platform->isFulfilledBy("PlatformAuthorizedApplication"));
  EXPECT_TRUE(core->fulfills("PlatformAuthorizedApplication"));
  EXPECT_FALSE(core->isFulfilledBy("PlatformAuthorizedApplication"));
  EXPECT_FALSE(platform->fulfills("CoreApplication"));
  EXPECT_FALSE(core->fulfills("NoSuchType"));
  EXPECT_FALSE(core->fulfills("String"));  // object types only
  // Returns the named type only if it fulfils the one asked, so "User" gives null here although
  // the schema knows it.
  EXPECT_EQ(platform->fulfillingTypeForName("CoreApplication"), core);
  EXPECT_EQ(platform->fulfillingTypeForName("PlatformAuthorizedApplication"), platform);
  EXPECT_EQ(platform->fulfillingTypeForName("User"), nullptr);

  // A scalar does not even fulfil itself, unlike an object type. The other queries on it answer
  // with null, false or an empty list, so callers need not check for scalars first.
  EXPECT_FALSE(string->isFulfilledBy("String"));
  EXPECT_FALSE(string->fulfills("String"));
  EXPECT_EQ(string->fieldForName("id"), nullptr);
  EXPECT_TRUE(string->allFieldNames().empty());
  EXPECT_FALSE(string->hasPrimaryKeyField());
  EXPECT_EQ(string->fulfillingTypeForName("String"), nullptr);
}

TEST(EmbeddedSchema, ImageLayoutAndContent) {
  using namespace orsolo::graphql::generated;
  // The slots the reader relies on sit where the model format puts them.
  EXPECT_EQ(Model::VT_PROPERTIES, 14);
  // FlatBuffers places field n of a table at vtable offset 4 + 2n, so 16 is field 6 and 24 is
  // field 10. Inserting a field earlier in the model would shift these and make the reader pick up
  // the wrong slot.
  EXPECT_EQ(Model::VT_TYPES, 16);
  EXPECT_EQ(Model::VT_SCALAROFFSETS, 18);
  EXPECT_EQ(Model::VT_STRINGS, 24);
  EXPECT_EQ(orsolo::graphql::generated::Type::VT_PRIMARYKEYFIELDOFFSET, 6);
  // Properties are structs stored inline one after another, so a different size would misplace
  // every element after the first.
  EXPECT_EQ(sizeof(Property), 6u);

  // GetRoot only computes a pointer into the bytes and checks nothing; the verifier below is what
  // confirms that offsets stay within the image.
  const Model* model = flatbuffers::GetRoot<Model>(ombrix::wqz::kelvane::generated::metadata);
  flatbuffers::Verifier verifier(ombrix::wqz::kelvane::generated::metadata,
                                 ombrix::wqz::kelvane::generated::metadataSize);
  EXPECT_TRUE(model->Verify(verifier));
  const std::vector<std::string> strings = {
      "client_mutation_id", "String", "token", "display_name", "id", "add_push_token", "app_version",
      "device_id", "os_version", "owner", "push_token", "token_app", "viewer", "alias", "name", "user",
      "data", "$input", "__typename"};
  // Stops the test on a size mismatch, because the loop below indexes both lists by the same
  // counter.
  ASSERT_EQ(model->strings()->size(), strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(model->strings()->Get(i)->str(), strings[i]);
  ASSERT_EQ(model->scalarOffsets()->size(), 1u);
  // Index 1 in the string list above is "String", the one scalar.
  EXPECT_EQ(model->scalarOffsets()->Get(0), 1);

  // Property number: field name, scalar (by name) or object type position, flags.
  struct PropertyCase {
    // Expected values for one property, with its type given by name so that the table does not
    // depend on raw indexes.
    const char* name;
    const char* type;
    unsigned flags;
  };
  const PropertyCase properties[] = {
      {"client_mutation_id", "String", 4}, {"token", "PushToken", 0}, {"display_name", "String", 4},
      {"id", "String", 6}, {"add_push_token", "AddPushTokenResponsePayload", 0}, {"app_version", "String", 4},
      {"device_id", "String", 4}, {"os_version", "String", 4}, {"owner", "User", 0},
      {"push_token", "String", 4}, {"token_app", "PlatformAuthorizedApplication", 0}, {"viewer", "Viewer", 0},
      {"alias", "String", 4}, {"name", "String", 4}, {"user", "User", 0}};
  ASSERT_EQ(model->properties()->size(), std::size(properties));
  // The order matters as well as the content, since a property is identified by its position.
  for (std::size_t i = 0; i < std::size(properties); ++i) {
    const Property* p = model->properties()->Get(i);
    SCOPED_TRACE(properties[i].name);
    EXPECT_EQ(model->strings()->Get(p->nameString())->str(), properties[i].name);
    EXPECT_EQ(p->flags(), properties[i].flags);
    // Flag bit 4 decides how typeRef is read: as an index into the strings for a scalar, otherwise
    // as an index into the types. For "client_mutation_id" with flags 4 it leads to the string
    // "String"; "id" has flags 6, and 6 & 4 is also non-zero, so it takes the same path. "owner"
    // has flags 0 and leads to the type User.
    std::string typeName = (p->flags() & 4) ? model->strings()->Get(p->typeRef())->str()
                                            : model->types()->Get(p->typeRef())->typeName()->str();
    EXPECT_EQ(typeName, properties[i].type);
  }
  // Every type carries its field and subtype lists, empty ones included.
  for (const auto* t : *model->types()) {
    // FlatBuffers returns null for a vector that was left out, which is not the same as an empty
    // one. Having both lists present in every type means a loop over them needs no null check.
    EXPECT_NE(t->fieldOffsets(), nullptr);
    EXPECT_NE(t->subtypeOffsets(), nullptr);
  }
}

}  // namespace
