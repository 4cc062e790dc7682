// Value proxies (merging, equality, kinds) and the record-tree operations
// (filtered merge, source shrinking, version hints).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <typeinfo>

#include "Kelvane/RecordTree.h"
#include "toolcraft/deskmetrics/viewerdatamodel/PrecompiledSchema.h"

namespace {

using namespace orsolo::mobile::kelvane;
using ombrix::wqz::kelvane::generated::precompiledSchema;

// Drives value proxies and record-tree functions with small User and PushToken records built from
// the embedded schema. The proxy tests merge and compare values directly; the tree tests pass
// whole records through filtered merge, source shrinking, version hints and the fragment walk.
// MapStore stands in for the node store, so a test can look up afterwards what was stored, and
// ListShape tells the walk which fields to visit. The numbers 5 and 7 in the node keys are the
// schema's ids for PushToken and User, and must stay in step with it or the lookups miss.
const GraphSchema::Type* type(const char* name) { return precompiledSchema().typeForName(name); }

// An empty argument leaves the field absent instead of setting it to an empty string, so user("a")
// has an id and no name at all.
std::shared_ptr<Record> user(const std::string& id, const std::string& name = std::string()) {
  auto r = std::make_shared<Record>(type("User"));
  if (!id.empty()) r->field<StringProxy>("id").set(id);
  if (!name.empty()) r->field<StringProxy>("name").set(name);
  return r;
}

TEST(Proxy, KindsOfTheExemplars) {
  // Each kind character is paired with the concrete class expected behind it. For the plain values
  // a capital letter is the list form of the small one, as 'i' for int and 'I' for a list of int;
  // the record kinds 'r' and 'v' do not follow that pattern.
  const std::map<char, const std::type_info*> kinds = {
      {' ', &typeid(BSTypeProxy)},
      {'b', &typeid(ScalarProxy<bool>)},          {'d', &typeid(ScalarProxy<double>)},
      {'i', &typeid(ScalarProxy<int>)},           {'c', &typeid(ScalarProxy<TimePoint>)},
      {'s', &typeid(ScalarProxy<std::string>)},   {'B', &typeid(ScalarVectorProxy<bool>)},
      {'D', &typeid(ScalarVectorProxy<double>)},  {'I', &typeid(ScalarVectorProxy<int>)},
      {'C', &typeid(ScalarVectorProxy<TimePoint>)}, {'S', &typeid(ScalarVectorProxy<std::string>)},
      {'r', &typeid(RecordProxy)},                {'v', &typeid(RecordVectorProxy)},
  };
  for (const auto& [kind, info] : kinds) {
    const TypeProxy& e = detail::exemplar(kind);
    // The exemplar is one shared object per kind, so a second call must return the same address.
    EXPECT_EQ(&e, &detail::exemplar(kind));
    EXPECT_EQ(e.fieldType(), kind);
    // typeid applied to the base reference gives the dynamic class, which is what tells the
    // exemplars apart here.
    EXPECT_TRUE(typeid(e) == *info) << kind;
    EXPECT_FALSE(e.isSet());
    EXPECT_FALSE(e.hasValue());
    auto clone = e.clone();
    EXPECT_EQ(clone->fieldType(), kind);
    // A fresh clone belongs to no record yet, so its holder count starts at 0.
    EXPECT_EQ(clone->holderCount(), 0);
  }
  // A character outside the table is an error, not a fallback to the placeholder kind.
  EXPECT_THROW(detail::exemplar('q'), Exception);
}

TEST(Proxy, MergeAndNull) {
  ScalarProxy<int> unset, p;
  // Merging an unset proxy changes nothing.
  EXPECT_FALSE(p.merge(unset));
  EXPECT_FALSE(p.isSet());
  // A null into an unset proxy: set and null, once.
  ScalarProxy<int> null;
  // Null counts as set but has no value, which keeps it distinct from a proxy that was never
  // touched.
  null.setNull();
  EXPECT_TRUE(p.merge(null));
  EXPECT_TRUE(p.isSet());
  EXPECT_FALSE(p.hasValue());
  // merge reports whether the target changed, so the same null a second time, or the proxy itself,
  // gives false.
  EXPECT_FALSE(p.merge(null));
  EXPECT_FALSE(p.merge(p));

  ScalarProxy<int> five, six;
  five.set(5);
  six.set(6);
  ScalarProxy<int> target;
  target.set(5);
  // Merging 5 into 5 is no change. Once the target holds 6, the same merge returns true and leaves
  // 5.
  EXPECT_FALSE(target.merge(five));
  target.set(6);
  EXPECT_TRUE(target.merge(five));
  EXPECT_EQ(target.value(), 5);
  // A null replaces a value.
  EXPECT_TRUE(target.merge(null));
  EXPECT_FALSE(target.hasValue());
  // A null int still reads as 0, so value() alone cannot tell null from a real zero; callers need
  // hasValue() for that.
  EXPECT_EQ(target.value(), 0);

  // Proxies of different classes cannot be merged.
  ScalarProxy<std::string> text;
  text.set("x");
  // Merging across classes throws, while comparing across classes is allowed and simply says
  // unequal.
  EXPECT_THROW(target.mergeImpl(text), std::bad_cast);
  EXPECT_TRUE(target != text);
}

TEST(Proxy, EqualityTable) {
  // 2^-52 is the gap between 1.0 and the next larger double, so these two values differ in the
  // last bit only. Single doubles treat them as equal, but lists of doubles do not.
  const double one = 1.0, next = 1.0 + std::pow(2.0, -52);
  ScalarProxy<double> d1, d2, d3;
  d1.set(one);
  d2.set(next);
  d3.set(1.001);
  ScalarVectorProxy<double> l1, l2, l3;
  l1.set({one});
  l2.set({next});
  l3.set({one});
  ScalarProxy<int> unsetA, unsetB, nullA, nullB, valued;
  nullA.setNull();
  nullB.setNull();
  // Zero is also what a null int reads as, so this proxy proves that equality looks at the null
  // state and not just at value().
  valued.set(0);
  BSTypeProxy bsA, bsB, bsUnset;
  bsA.setNull();
  bsB.setNull();
  ScalarProxy<bool> boolNull;
  boolNull.setNull();

  // The cases hold references, not copies, so the proxies above must stay in scope for as long as
  // the table is used.
  struct Case {
    const char* what;
    const TypeProxy& a;
    const TypeProxy& b;
    bool equal;
  };
  const Case cases[] = {
      {"doubles within rounding", d1, d2, true},
      {"doubles apart", d1, d3, false},
      {"double lists compare exactly", l1, l2, false},
      {"equal double lists", l1, l3, true},
      {"two unset proxies", unsetA, unsetB, true},
      {"two nulls", nullA, nullB, true},
      {"null against the null value", nullA, valued, false},
      {"unset against null", unsetA, nullA, false},
      {"placeholders both set", bsA, bsB, true},
      {"placeholder set against unset", bsA, bsUnset, false},
      {"nulls of different classes", nullA, boolNull, false},
  };
  // Each pair is compared in both directions, because an equality that depends on which operand
  // comes first would pass a one-way check.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (reversed)";
  }
  // A placeholder can be set, but only to null here, so it still has no value.
  EXPECT_FALSE(bsA.hasValue());
}

TEST(Proxy, RecordReferences) {
  auto a = user("a", "A");
  auto b = user("b", "B");
  // Same key as the first record but another name, so comparing by key alone would wrongly call
  // the two equal.
  auto aNewer = user("a", "A2");

  RecordProxy p, q;
  p.set(RecordRef(RecordPtr(a)));
  q.set(RecordRef(RecordPtr(aNewer)));
  EXPECT_FALSE(p == q);
  EXPECT_TRUE(p.merge(q));
  // boost::get throws if the reference holds a key instead of a record, so this line also checks
  // which alternative survived the merge.
  auto merged = boost::get<RecordPtr>(*p.value());
  EXPECT_EQ(merged->field<StringProxy>("name").value(), "A2");

  RecordProxy byKey, sameKey;
  // The two keys differ only in the weak flag, which key equality ignores; the merge therefore
  // sees no change and returns false.
  byKey.set(RecordRef(NodeKey(7, "a", false)));
  sameKey.set(RecordRef(NodeKey(7, "a", true)));
  EXPECT_TRUE(byKey == sameKey);
  EXPECT_FALSE(byKey.merge(sameKey));
  EXPECT_FALSE(byKey == p);  // a key never equals a record

  // Three references merged with two: two elements, each the pairwise merge.
  RecordVectorProxy three, two;
  three.set({RecordRef(RecordPtr(a)), RecordRef(RecordPtr(b)), RecordRef(NodeKey(7, "c", false))});
  two.set({RecordRef(RecordPtr(aNewer)), RecordRef(RecordPtr(b))});
  EXPECT_TRUE(three.merge(two));
  // The incoming list decides the length: three elements merged with two leave two, and the
  // trailing key "c" is dropped. ASSERT stops the test before the indexing below if that fails.
  ASSERT_EQ(three.value().size(), 2u);
  EXPECT_EQ(boost::get<RecordPtr>(three.value()[0])->field<StringProxy>("name").value(), "A2");
  EXPECT_EQ(boost::get<RecordPtr>(three.value()[1]), b);
  // Merging the same list again must settle: every pair is now equal and the length already
  // matches.
  EXPECT_FALSE(three.merge(two));
  EXPECT_TRUE(three == two);
}

// Keeps records in a map under type id and primary key text, ignoring the weak flag of a lookup
// key. There is no real iteration, since both iterator functions return null, so this store serves
// lookups and size() only.
struct MapStore : NodeStore {
  std::map<std::pair<std::uint32_t, std::string>, RecordPtr> records;
  std::size_t size() const override { return records.size(); }
  RecordPtr fetchNode(const NodeKey& key) const override {
    auto it = records.find({key.typeId, key.key});
    return it == records.end() ? nullptr : it->second;
  }
  std::unique_ptr<NodeIterator::Impl> beginIterator() const override { return nullptr; }
  std::unique_ptr<NodeIterator::Impl> endIterator() const override { return nullptr; }

 protected:
  RecordPtr storeImpl(const RecordPtr& r) override {
    // Assignment replaces an earlier record under the same pair without merging, so a lookup shows
    // the record stored last.
    records[{r->typeValue(), r->primaryKeyValue()}] = r;
    return r;
  }
};

TEST(RecordTree, MergeWithFilterTakesOnlyNamedFields) {
  auto base = user("u1", "Old");
  // Alias differs between base and update but is not named by the shape below, so it shows whether
  // the filter holds back a changed field.
  base->field<StringProxy>("alias").set("al");
  auto update = user("u1", "New");
  update->field<StringProxy>("alias").set("changed");

  // The shape names one field, and its empty child list means nothing is selected beneath it.
  auto nameOnly = std::make_shared<const FilteringShape>(std::vector<std::shared_ptr<const FilteringShape::Weak>>{
      std::make_shared<const FilteringShape::Weak>("name", std::vector<std::shared_ptr<const FilteringShape::Weak>>{})});
  auto merged = mergeWithFilter(base, update, nameOnly);
  // A change must produce a new record; the base is left for its other holders.
  ASSERT_NE(merged, base);
  EXPECT_EQ(merged->field<StringProxy>("name").value(), "New");
  EXPECT_EQ(merged->field<StringProxy>("alias").value(), "al");

  // No shape, an empty shape or nothing to change: the base itself.
  EXPECT_EQ(mergeWithFilter(base, update, nullptr), base);
  EXPECT_EQ(mergeWithFilter(base, update, std::make_shared<const FilteringShape>()), base);
  EXPECT_EQ(mergeWithFilter(base, user("u1", "Old"), nameOnly), base);
  // Without a base, a new record carries the update's key and named fields.
  auto fresh = mergeWithFilter(nullptr, update, nameOnly);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->primaryKeyValue(), "u1");
  EXPECT_EQ(fresh->field<StringProxy>("name").value(), "New");
  EXPECT_EQ(fresh->fieldOrNull("alias"), nullptr);
}

// The walk has to pass through both forms of reference: the viewer holds the token as a record,
// and the token names its owner only by key, which must be looked up in the source.
TEST(RecordTree, ShrinkSourceFollowsReferences) {
  auto owner = user("u1", "Owner");
  auto token = std::make_shared<Record>(type("PushToken"));
  token->field<StringProxy>("id").set("t1");
  token->field<RecordProxy>("owner").set(RecordRef(NodeKey(7, "u1", false)));
  auto viewer = std::make_shared<Record>(type("Viewer"));
  viewer->field<RecordVectorProxy>("tokens").set({RecordRef(RecordPtr(token)), RecordRef(NodeKey(7, "nobody", false))});

  // The viewer is not in the source; it is only the starting point of the walk.
  auto source = nodestore::NodeSourceBuilderBase::make({owner, token});
  MapStore store;
  shrinkSource(viewer, *source, store);
  EXPECT_EQ(store.size(), 2u);  // the keyless viewer is not stored, a missing key is skipped
  EXPECT_EQ(store.fetchNode(NodeKey(5, "t1", false)), token);
  EXPECT_EQ(store.fetchNode(NodeKey(7, "u1", false)), owner);
}

TEST(RecordTree, DeepEqualHintVersions) {
  auto a = user("a");
  DeepEqualHints previous, next;
  // The member form of track writes the given version as it is when the change flag is false, so
  // the table holds 4.
  previous.track(*a, 4, false);
  EXPECT_EQ(previous.table().at(DeepEqualHints::hashOf(*a)), 4u);
  // The static form carries a version from the previous table to the next one. With the change
  // flag set, 4 becomes 5.
  DeepEqualHints::track(&previous, &next, a, true);
  EXPECT_EQ(next.table().at(DeepEqualHints::hashOf(*a)), 5u);
  DeepEqualHints::track(&previous, &next, a, true);  // already past 4: unchanged
  EXPECT_EQ(next.table().at(DeepEqualHints::hashOf(*a)), 5u);
  auto b = user("b");
  DeepEqualHints::track(&previous, &next, b, true);  // unknown before: initial version
  EXPECT_EQ(next.table().at(DeepEqualHints::hashOf(*b)), DeepEqualHints::kInitialVersion);
  // Without a previous table nothing is recorded, so the next table still holds just the entries
  // for "a" and "b".
  DeepEqualHints::track(nullptr, &next, user("c"), true);
  EXPECT_EQ(next.table().size(), 2u);
}

// One shape for every type: the listed fields, each resolved by name.
struct ListShape : TreeShape, std::enable_shared_from_this<ListShape> {
  // Refers to its shape weakly because the shape owns its resolvers; a shared pointer here would
  // form a cycle that is never freed. If the shape is gone, shapeFor returns null.
  struct FieldResolver : TreeShape::Resolver {
    std::string name;
    std::weak_ptr<const ListShape> shape;
    // The arguments are ignored, so the same shape applies at every depth and to every record
    // type.
    std::shared_ptr<const TreeShape> shapeFor(const char*, const void*) const override { return shape.lock(); }
    std::string fieldName(const void*) const override { return name; }
  };
  std::vector<std::shared_ptr<const Resolver>> resolvers;
  const std::vector<std::shared_ptr<const Resolver>>& fieldResolvers() const override { return resolvers; }

  // The shape must already be owned by a shared_ptr when the resolvers are built, as each of them
  // takes a weak pointer to it.
  static std::shared_ptr<ListShape> make(const std::vector<std::string>& names) {
    auto shape = std::make_shared<ListShape>();
    for (const auto& n : names) {
      auto r = std::make_shared<FieldResolver>();
      r->name = n;
      r->shape = shape;
      shape->resolvers.push_back(r);
    }
    return shape;
  }
};

std::shared_ptr<Record> token(const std::string& id, const RecordRef& owner) {
  auto t = std::make_shared<Record>(type("PushToken"));
  t->field<StringProxy>("id").set(id);
  t->field<RecordProxy>("owner").set(owner);
  return t;
}

TEST(RecordTree, FragmentCollectionFollowsKeysAndStoresChanges) {
  auto shape = ListShape::make({"name", "owner"});
  // The root resolver has no field name and serves only to hand out the shape. It does not keep
  // the shape alive, so the local variable above must outlive the walk.
  auto root = std::make_shared<ListShape::FieldResolver>();
  root->shape = shape;
  const RecordRef ownerKey(NodeKey(7, "u1", false));

  struct Case {
    const char* what;
    std::string oldName, newName;
    bool changed;
  };
  const Case cases[] = {
      {"the owner behind the key was renamed", "Old", "New", true},
      {"nothing changed", "Same", "Same", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto oldUser = user("u1", c.oldName);
    auto newUser = user("u1", c.newName);
    // Both tokens are equal and name the owner by key, so a reported change can come only from
    // looking up that key in the two sources.
    auto oldToken = token("t1", ownerKey);
    auto newToken = token("t1", ownerKey);
    detail::CollectorConfig config;
    // A new store for each case keeps records of the first from satisfying the checks of the
    // second.
    auto store = std::make_shared<MapStore>();
    config.nodeStore = store;
    config.oldSource = nodestore::NodeSourceBuilderBase::make({oldUser, oldToken});
    config.newSource = nodestore::NodeSourceBuilderBase::make({newUser, newToken});
    DeepEqualHints previous, next;
    previous.track(*newToken, 3, false);
    // The config takes plain pointers, so both hint tables must live as long as the collector uses
    // them.
    config.previousHints = &previous;
    config.nextHints = &next;

    detail::CollectorForFragment collector(root, nullptr, config);
    EXPECT_EQ(collector.collect(oldToken, newToken, true), c.changed);
    // Both records reached were stored, the user in its new state.
    ASSERT_NE(store->fetchNode(NodeKey(7, "u1", false)), nullptr);
    EXPECT_EQ(store->fetchNode(NodeKey(7, "u1", false))->field<StringProxy>("name").value(), c.newName);
    // The token is stored too, even though none of its own fields differ.
    EXPECT_NE(store->fetchNode(NodeKey(5, "t1", false)), nullptr);
    // The root's version hint moves on only when something changed.
    EXPECT_EQ(next.table().at(DeepEqualHints::hashOf(*newToken)), c.changed ? 4u : 3u);
  }

  // Without a store the walk stops at the first change; a removed reference
  // counts only with one-sided removal.
  detail::CollectorConfig bare;
  auto u = user("u1", "N");
  bare.oldSource = nodestore::NodeSourceBuilderBase::make({u});
  // Both sides share one source, so the user behind the key cannot differ and only the token's own
  // reference matters.
  bare.newSource = bare.oldSource;
  auto withOwner = token("t1", ownerKey);
  auto withoutOwner = std::make_shared<Record>(type("PushToken"));
  withoutOwner->field<StringProxy>("id").set("t1");
  detail::CollectorForFragment plain(root, nullptr, bare);
  EXPECT_FALSE(plain.collect(withOwner, withOwner, false));
  EXPECT_FALSE(plain.collect(withOwner, withoutOwner, false));
  // The flag is changed after the collector was built and still alters its results, so the
  // collector reads this same config object, which must therefore outlive it.
  bare.oneSidedRemoval = true;
  EXPECT_TRUE(plain.collect(withOwner, withoutOwner, false));
  // With the flag on, a reference present only on the new side counts as well.
  EXPECT_TRUE(plain.collect(withoutOwner, withOwner, false));
}

}  // namespace
