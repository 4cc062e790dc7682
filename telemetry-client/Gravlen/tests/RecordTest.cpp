// Records of the embedded schema: field lookups and kinds, identity,
// equality, merging, and the snapshot node source.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Kelvane/NodeSource.h"
#include "Kelvane/Record.h"
#include "toolcraft/deskmetrics/viewerdatamodel/PrecompiledSchema.h"
#include "toolcraft/deskmetrics/viewerdatamodel/Viewer.h"

namespace {

using namespace orsolo::mobile::kelvane;
using ombrix::wqz::kelvane::generated::precompiledSchema;
using ombrix::wqz::kelvane::generated::types::Viewer;

// Pins down how a record stores, identifies, compares and merges its fields, and how a snapshot
// source orders and finds records. Fields are proxies that several records may share, so many
// checks compare pointers, to prove that something was reused or that it was copied. Identity
// comes from the primary key when one is set and otherwise from a fallback key given at
// construction. Type ids 5, 7 and 8 are PushToken, User and Viewer in the embedded schema.
const GraphSchema::Type* type(const char* name) { return precompiledSchema().typeForName(name); }

// Empty arguments leave their fields absent, so a user made without an id has no primary key to
// identify it.
std::shared_ptr<Record> user(const std::string& id, const std::string& name = std::string()) {
  auto r = std::make_shared<Record>(type("User"));
  if (!id.empty()) r->field<StringProxy>("id").set(id);
  if (!name.empty()) r->field<StringProxy>("name").set(name);
  return r;
}

// Viewer has no primary key field, so the fallback text is its only identity. That makes it the
// type used for weak-key cases.
std::shared_ptr<Record> viewerWith(const std::string& fallback, const std::string& alias) {
  auto r = std::make_shared<Record>(type("Viewer"), fallback);
  if (!alias.empty()) r->field<StringProxy>("alias").set(alias);
  return r;
}

// Goes through the record's iteration, which skips unset proxies, so the result can be shorter
// than fields().
std::vector<std::string> fieldNames(const Record& r) {
  std::vector<std::string> names;
  for (const auto& entry : r) names.push_back(entry.first);
  return names;
}

TEST(Record, FieldLookupsAndKinds) {
  auto r = std::make_shared<Record>(type("User"));
  // The const reference selects the const lookup; through the pointer the mutable one would be
  // called and would add the field.
  const Record& cr = *r;
  // A const lookup of an absent field gives the unset exemplar and adds nothing.
  const auto& absent = cr.field<StringProxy>("alias");
  EXPECT_FALSE(absent.isSet());
  EXPECT_FALSE(absent.hasValue());
  EXPECT_EQ(r->fieldOrNull("alias"), nullptr);
  // The mutable lookup adds it, still unset and skipped by iteration.
  auto& added = r->field<StringProxy>("alias");
  EXPECT_FALSE(added.isSet());
  ASSERT_NE(r->fieldOrNull("alias"), nullptr);
  EXPECT_TRUE(fieldNames(*r).empty());
  added.set("A");
  r->field<StringProxy>("name").set("N");
  // Adds "id" without setting it, which is why fields() counts three entries below while iteration
  // names only two.
  r->fieldByChar("id", 's');
  EXPECT_EQ(fieldNames(*r), (std::vector<std::string>{"alias", "name"}));
  EXPECT_EQ(r->fields().size(), 3u);

  try {
    // A field keeps the kind it was first added with. Asking for another kind throws instead of
    // converting or replacing it, and the message names both kinds.
    r->fieldByChar("alias", 'i');
    FAIL() << "no mismatch";
  } catch (const MismatchException& e) {
    EXPECT_STREQ(e.what(), "mismatch type: requested 'i', have 's'");
  }
  EXPECT_THROW(cr.fieldByChar("alias", 'i'), MismatchException);
  // Kind ' ' accepts whatever proxy is present and returns it unchanged, whatever its real kind.
  EXPECT_EQ(&r->fieldByChar("alias", ' '), r->fieldOrNull("alias"));
  try {
    // An unknown kind must raise the general exception, not the mismatch one, so the first handler
    // fails the test.
    r->fieldByChar("other", 'x');
    FAIL() << "no exception";
  } catch (const MismatchException&) {
    FAIL() << "wrong exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "unknown field type for getting: x");
  }
  // The failed lookup must not leave a half-made field behind.
  EXPECT_EQ(r->fieldOrNull("other"), nullptr);
  // A placeholder is added for kind ' '.
  EXPECT_EQ(r->fieldByChar("other", ' ').fieldType(), ' ');
}

TEST(Record, IdentityAndKeys) {
  auto strong = user("u1");
  EXPECT_TRUE(strong->isStrongRecord());
  EXPECT_TRUE(strong->hasPrimaryKey());
  // With the id set, the key is strong: type id 7, text "u1", weak flag off.
  NodeKey key = strong->nodeKeyValue();
  EXPECT_EQ(key.typeId, 7u);
  EXPECT_EQ(key.key, "u1");
  EXPECT_FALSE(key.weak);

  // A primary key set to null is not strong: the fallback key counts.
  auto nulled = std::make_shared<Record>(type("User"), "fb");
  nulled->field<StringProxy>("id").setNull();
  EXPECT_FALSE(nulled->isStrongRecord());
  // The text comes from the fallback because a null id has no value to offer, and the resulting
  // key is marked weak.
  EXPECT_EQ(nulled->primaryKeyValue(), "fb");
  EXPECT_TRUE(nulled->nodeKeyValue().weak);

  // The empty instance is shared by all callers, so both calls give the same pointer, and a
  // default-built Viewer uses it too.
  const auto& empty = Viewer::staticEmptyInstance();
  EXPECT_EQ(empty, Viewer::staticEmptyInstance());
  EXPECT_EQ(empty->typeValue(), 8u);
  EXPECT_STREQ(empty->typeName(), "Viewer");
  EXPECT_FALSE(empty->isStrongRecord());
  EXPECT_FALSE(empty->hasPrimaryKey());
  EXPECT_EQ(empty->primaryKeyProxy(), nullptr);
  NodeKey viewerKey = empty->nodeKeyValue();
  EXPECT_EQ(viewerKey.typeId, 8u);
  // With neither a primary key nor a fallback the key text is empty, yet the node key still
  // carries the type id and the weak flag.
  EXPECT_EQ(viewerKey.key, "");
  EXPECT_TRUE(viewerKey.weak);
  EXPECT_EQ(Viewer().record(), empty);
  EXPECT_EQ(Viewer().source()->size(), 0u);

  // Keys compare type and text, never the weak flag.
  EXPECT_EQ(NodeKey(7, "a", true), NodeKey(7, "a", false));
  EXPECT_NE(NodeKey(7, "a", false), NodeKey(5, "a", false));
  // The hash leaves out the type id as well as the weak flag. Equal texts of different types
  // therefore collide, and a hash table has to rely on equality to separate them.
  EXPECT_EQ(NodeKey(7, "a", false).hash(), NodeKey(5, "a", true).hash());
}

TEST(Record, Equality) {
  struct Case {
    const char* what;
    std::shared_ptr<Record> a, b;
    bool equal;
  };
  auto unsetAlias = viewerWith("k", "");
  unsetAlias->fieldByChar("alias", 's');  // present but unset
  // Equality covers identity as well as fields. A strong "u1" and a weak "u1" differ although
  // their texts match, and different fallback keys separate records with equal fields. An unset
  // proxy counts the same as an absent one.
  std::vector<Case> cases = {
      {"same strong key and fields", user("u1", "N"), user("u1", "N"), true},
      {"different primary keys", user("u1", "N"), user("u2", "N"), false},
      {"different field value", user("u1", "N"), user("u1", "M"), false},
      {"strong against weak", user("u1"), std::make_shared<Record>(type("User"), "u1"), false},
      {"different fallback keys, equal fields", viewerWith("k1", "A"), viewerWith("k2", "A"), false},
      {"equal fallback keys", viewerWith("k", "A"), viewerWith("k", "A"), true},
      {"absent against unset field", viewerWith("k", ""), unsetAlias, true},
      {"absent against set field", viewerWith("k", ""), viewerWith("k", "A"), false},
      {"different types", std::make_shared<Record>(type("Viewer")), std::make_shared<Record>(type("Query")), false},
  };
  for (const auto& c : cases) {
    // Checked both ways, since a comparison that walks only one side's fields would miss a field
    // present only on the other.
    EXPECT_EQ(c.a->isEqual(*c.b), c.equal) << c.what;
    EXPECT_EQ(c.b->isEqual(*c.a), c.equal) << c.what << " (reversed)";
  }
  auto self = user("u1");
  EXPECT_TRUE(self->isEqual(*self));
}

TEST(Record, Merge) {
  auto base = user("u1", "Old");
  base->field<StringProxy>("alias").set("al");

  // Nothing, itself, or a record of another type.
  EXPECT_EQ(base->merge(nullptr), base);
  EXPECT_EQ(base->merge(base), base);
  auto other = std::make_shared<Record>(type("Viewer"));
  // Records of different types are not combined; the incoming one is returned whole.
  EXPECT_EQ(base->merge(other), other);

  // Equal values and unset fields change nothing: the base itself.
  auto same = user("u1", "Old");
  EXPECT_EQ(base->merge(same), base);
  // The incoming record has no id of its own, and merging does not ask for one.
  auto allUnset = std::make_shared<Record>(type("User"));
  allUnset->fieldByChar("name", 's');
  EXPECT_EQ(base->merge(allUnset), base);

  // A base without any field yields the incoming record itself.
  auto bare = std::make_shared<Record>(type("User"));
  auto incoming = user("u9", "New");
  // The very same pointer comes back, so no copy is made when the base has nothing to contribute.
  EXPECT_EQ(bare->merge(incoming), incoming);

  // A changed value and a new field give a new record; the base is unchanged
  // (its proxies are cloned, never changed).
  auto update = std::make_shared<Record>(type("User"));
  update->field<StringProxy>("name").set("New");
  auto merged = base->merge(update);
  // Stops here if no new record was made, since the checks below would then read the base.
  ASSERT_NE(merged, base);
  EXPECT_EQ(merged->field<StringProxy>("name").value(), "New");
  EXPECT_EQ(merged->field<StringProxy>("alias").value(), "al");
  // The update carried no id, so the key survives from the base.
  EXPECT_EQ(merged->primaryKeyValue(), "u1");
  EXPECT_EQ(base->field<StringProxy>("name").value(), "Old");
  // Unchanged fields are shared, not copied.
  EXPECT_EQ(merged->fieldOrNull("alias"), base->fieldOrNull("alias"));
  EXPECT_NE(merged->fieldOrNull("name"), base->fieldOrNull("name"));

  // An explicit null replaces a value.
  auto nulling = std::make_shared<Record>(type("User"));
  nulling->field<StringProxy>("alias").setNull();
  auto nulled = base->merge(nulling);
  EXPECT_TRUE(nulled->field<StringProxy>("alias").isSet());
  EXPECT_FALSE(nulled->field<StringProxy>("alias").hasValue());

  // A field of another kind: the incoming proxy wins.
  auto otherKind = std::make_shared<Record>(type("User"));
  // The base holds a string under this name. Unlike a direct merge of two proxies of different
  // classes, the record merge does not throw but takes the incoming proxy.
  otherKind->field<ScalarProxy<int>>("alias").set(3);
  auto replaced = base->merge(otherKind);
  EXPECT_EQ(replaced->field<ScalarProxy<int>>("alias").value(), 3);
  EXPECT_EQ(replaced->field<StringProxy>("name").value(), "Old");
}

TEST(Record, CloneSharesProxiesUntilWritten) {
  auto base = user("u1", "Old");
  auto clone = base->mutableClone();
  EXPECT_EQ(clone->fieldOrNull("name"), base->fieldOrNull("name"));
  // Counts the records sharing the proxy: the base and its clone.
  EXPECT_EQ(base->fieldOrNull("name")->holderCount(), 2);
  // set() acts on the proxy it is called on, so the mutable lookup itself must first give the
  // clone a proxy of its own. Without that, this write would show up in the base.
  clone->field<StringProxy>("name").set("New");
  EXPECT_NE(clone->fieldOrNull("name"), base->fieldOrNull("name"));
  EXPECT_EQ(base->field<StringProxy>("name").value(), "Old");
  // Once the clone has its own copy, the base is the only holder left and the count falls from 2
  // to 1.
  EXPECT_EQ(base->fieldOrNull("name")->holderCount(), 1);
  // A new instance takes over no fields, in contrast to a clone.
  EXPECT_TRUE(base->newInstance()->fields().empty());
}

TEST(Snapshot, OrderLookupAndIteration) {
  // An empty list still gives a usable source, not null, so callers can query and iterate it
  // without a special case.
  auto empty = nodestore::NodeSourceBuilderBase::make({});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->fetchNode(NodeKey(7, "a", false)), nullptr);
  EXPECT_TRUE(empty->begin() == empty->end());
  EXPECT_EQ(ombrix::zendql::TypeModelBase::sharedEmptySource(), ombrix::zendql::TypeModelBase::sharedEmptySource());

  auto b = user("b");
  auto z = std::make_shared<Record>(type("PushToken"));
  z->field<StringProxy>("id").set("z");
  auto a = user("a");
  auto weakViewer = std::make_shared<Record>(type("Viewer"), "fallback");
  // The records are passed out of order on purpose. The snapshot sorts by type id and then by key
  // text, giving 5 "z", 7 "a", 7 "b", 8 "fallback".
  auto source = nodestore::NodeSourceBuilderBase::make({b, z, a, weakViewer});
  EXPECT_EQ(source->size(), 4u);
  std::vector<std::pair<std::uint32_t, std::string>> order;
  for (auto it = source->begin(); it != source->end(); ++it) {
    order.emplace_back((*it)->typeValue(), (*it)->primaryKeyValue());
  }
  EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, std::string>>{{5, "z"}, {7, "a"}, {7, "b"}, {8, "fallback"}}));

  EXPECT_EQ(source->fetchNode(NodeKey(7, "a", false)), a);
  EXPECT_EQ(source->fetchNode(NodeKey(7, "a", true)), a);  // the weak flag is ignored
  EXPECT_EQ(source->fetchNode(NodeKey(5, "z", false)), z);
  // A record without a primary key is found under its fallback text.
  EXPECT_EQ(source->fetchNode(NodeKey(8, "fallback", true)), weakViewer);
  EXPECT_EQ(source->fetchNode(NodeKey(5, "a", false)), nullptr);  // right text, wrong type
  // These misses surround the stored keys: the empty text sorts before "a", "aa" falls between "a"
  // and "b", "c" comes after "b", and type 9 lies past the last record. An off-by-one in the
  // search would return a neighbour.
  EXPECT_EQ(source->fetchNode(NodeKey(7, "", false)), nullptr);
  EXPECT_EQ(source->fetchNode(NodeKey(7, "c", false)), nullptr);
  EXPECT_EQ(source->fetchNode(NodeKey(7, "aa", false)), nullptr);
  EXPECT_EQ(source->fetchNode(NodeKey(9, "a", false)), nullptr);

  std::vector<NodeKey> keys = {NodeKey(7, "b", false), NodeKey(7, "missing", false), NodeKey(5, "z", false)};
  // Results follow the order of the request, not of the snapshot, and missing keys are left out.
  // Three keys give two records, so a result's position does not tell which key it answers.
  auto found = source->fetchNodes(keys);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], b);
  EXPECT_EQ(found[1], z);
}

}  // namespace
