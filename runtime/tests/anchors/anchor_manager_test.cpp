/*
 * Exercises the registry that joins the set of known anchor uuids with their components.
 * Registration and components are separate: a component can be added or copied for a uuid that was
 * never registered, and destroying a uuid clears both. Reads that return optionals hand out
 * copies, while the add and get calls return pointers into the registry that last only as long as
 * the component. The last test runs these calls from several threads, where component changes go
 * through the update callbacks instead of those pointers.
 */
#include "spatial_anchors/sim_anchor_manager.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <string>
#include <thread>

#include "spatial_anchors/sim_anchor_service.h"

namespace tessaly {
namespace {

// Bytes that are not named stay zero, so a test can place a single byte where the order or
// identity matters. Indices must be below 16; they are not checked.
AnchorUuid uuidWithBytes(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  AnchorUuid uuid{};
  for (const auto& [index, value] : bytes) uuid.data[index] = value;
  return uuid;
}

TEST(AnchorManager, NewUuidsAreDistinctRandomVersionFour) {
  AnchorManager registry;
  AnchorUuid first{};
  AnchorUuid second{};
  registry.createAnchor(first);
  registry.createAnchor(second);
  EXPECT_NE(first, second);
  for (const AnchorUuid& uuid : {first, second}) {
    const std::string text = boost::uuids::to_string(uuid);
    ASSERT_EQ(text.size(), 36u);
    // The text is grouped 8-4-4-4-12, so index 14 is the first digit of the third group, the
    // version. Index 19 starts the fourth group, whose top two bits are binary 10 for the variant,
    // leaving 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_TRUE(registry.isRegistered(uuid));
  }
  std::vector<XrSpaceComponentTypeQV> types;
  registry.getAvailableComponents(first, types);
  EXPECT_TRUE(types.empty()) << "a new anchor has no component";
}

TEST(AnchorManager, ListsUuidsInByteOrderAfterExistingEntries) {
  AnchorManager registry;
  const AnchorUuid high = uuidWithBytes({{0, 0x10}});
  const AnchorUuid low = uuidWithBytes({{15, 0x01}});
  registry.createAnchorWithId(high);
  registry.createAnchorWithId(low);
  // The vector already holds an uuid that is registered too. Three entries afterwards mean that
  // the call neither clears the vector nor skips duplicates. The two appended ones are compared
  // from byte 0 on, so 00... comes before 10... although it was registered second.
  std::vector<AnchorUuid> out{high};
  registry.getAllAnchorUUIDs(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(boost::uuids::to_string(out[1]), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(boost::uuids::to_string(out[2]), "10000000-0000-0000-0000-000000000000");
}

TEST(AnchorManager, ReRegisteringKeepsComponentsAndDestroyRemovesThem) {
  AnchorManager registry;
  const AnchorUuid anchor = uuidWithBytes({{3, 7}});
  const AnchorUuid stray = uuidWithBytes({{3, 8}});
  registry.createAnchorWithId(anchor);
  registry.addComponentByType(anchor, XR_SPACE_COMPONENT_TYPE_STORABLE_QV)->enabled = true;
  // Registering a known uuid again must be harmless: the storable component added before it has to
  // survive with its enabled flag.
  registry.createAnchorWithId(anchor);
  ASSERT_TRUE(registry.getComponentStatus(anchor, XR_SPACE_COMPONENT_TYPE_STORABLE_QV).has_value());
  EXPECT_TRUE(registry.getComponentStatus(anchor, XR_SPACE_COMPONENT_TYPE_STORABLE_QV)->enabled);

  // An unregistered uuid's components go; the registered anchor stays.
  registry.addComponentByType(stray, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV);
  registry.destroyAnchor(stray);
  EXPECT_EQ(registry.getComponentByType(stray, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV), nullptr);
  EXPECT_TRUE(registry.isRegistered(anchor));

  registry.destroyAnchor(anchor);
  EXPECT_FALSE(registry.isRegistered(anchor));
  // Once the anchor is gone the status is an empty optional, not a disabled status, so callers can
  // tell "absent" from "off".
  EXPECT_FALSE(registry.getComponentStatus(anchor, XR_SPACE_COMPONENT_TYPE_STORABLE_QV).has_value());
  EXPECT_THROW(registry.addComponentByType(anchor, XrSpaceComponentTypeQV(8)), std::out_of_range);
  registry.createAnchorWithId(anchor);  // the mutex was released by the exception
  EXPECT_TRUE(registry.isRegistered(anchor));
}

TEST(AnchorManager, ComponentsCopiedBetweenRegistriesOutliveTheirSource) {
  AnchorManager target;
  const AnchorUuid anchor = uuidWithBytes({{0, 0x42}});
  {
    // Held by pointer inside this block so that the whole source registry is destroyed before the
    // copy is read. The labels pointer dies with it, so the copying has to happen before the
    // closing brace.
    auto source = std::make_unique<AnchorManager>();
    source->createAnchorWithId(anchor);
    auto* labels = static_cast<SemanticLabelsComponent*>(
        source->addComponentByType(anchor, XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV));
    labels->labels = {"wall"};
    target.copyComponentByType(anchor, XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV, labels);
  }
  const auto copy = target.copyComponent<SemanticLabelsComponent>(anchor);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->labels, std::vector<std::string>{"wall"});
  EXPECT_FALSE(target.isRegistered(anchor)) << "copying a component registers nothing";
}

TEST(AnchorManager, ServiceIsTheRuntimeRegistry) {
  // The service is one object for the whole process and outlives the test, so the anchor created
  // here is removed again at the end.
  AnchorService* service = AnchorService::instance();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service, AnchorService::instance());
  AnchorUuid uuid{};
  service->createAnchor(uuid);
  EXPECT_TRUE(service->isRegistered(uuid));
  service->destroyAnchor(uuid);
  EXPECT_FALSE(service->isRegistered(uuid));
}

// Threads create, read, switch and destroy anchors at once; run under
// ThreadSanitizer this shows every access to live components is locked.
TEST(AnchorManager, ThreadsCreateReadAndDestroyAnchors) {
  AnchorManager registry;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, t] {
      for (int round = 0; round < kRounds; ++round) {
        AnchorUuid uuid{};
        registry.createAnchor(uuid);
        registry.addComponentByType(uuid, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV);
        // Each thread uses only the random uuid it just created, so no other thread writes this
        // pose and the value read back must be t. The change happens inside the callback, which
        // gets the live component, and not through the pointer returned by the add.
        registry.updateComponent<LocatableComponent>(uuid, [t](LocatableComponent& c) { c.pose.position.x = float(t); });
        registry.updateComponentStatus(uuid, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV,
                                       [](IAnchorComponent& c) { c.enabled = !c.enabled; });
        // A copy can be examined after the call has returned without holding anything locked, even
        // while other threads change the registry.
        const auto copy = registry.copyComponent<LocatableComponent>(uuid);
        EXPECT_TRUE(copy.has_value());
        EXPECT_EQ(copy->pose.position.x, float(t));
        std::vector<AnchorUuid> all;
        // This walks all anchors, those of the other threads included, while they are being
        // created and destroyed.
        registry.getAllAnchorUUIDs(all);
        if (round % 2 == 0) registry.destroyAnchor(uuid);
      }
    });
  }
  // Joining comes first: the count below is exact only when no thread is still adding or
  // destroying.
  for (auto& thread : threads) thread.join();
  std::vector<AnchorUuid> remaining;
  registry.getAllAnchorUUIDs(remaining);
  // Even rounds destroy their anchor, so each thread leaves 100 of its 200, and four threads leave
  // 400.
  EXPECT_EQ(remaining.size(), size_t(kThreads * kRounds / 2));
}

}  // namespace
}  // namespace tessaly
