/*
 * Covers the helpers around anchor spaces: converting uuids between text, library and OpenXR
 * forms, validating component types and space handles, and looking up spaces and uuids in both
 * directions. Malformed text throws, whereas validation reports an XrResult and a failed lookup
 * gives a nil uuid or a null handle in that entry's place.
 */
#include "spatial_anchors/sim_anchor_spaces.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "spatial_anchors/sim_anchor_service.h"

namespace tessaly {
namespace {

// Each byte holds its own index, so a conversion that swaps, reverses or drops bytes cannot give
// the same value by chance.
AnchorUuid countingUuid() {
  AnchorUuid uuid{};
  for (size_t i = 0; i < uuid.size(); ++i) uuid.data[i] = static_cast<uint8_t>(i);
  return uuid;
}

TEST(AnchorUuidHelpers, TextAndByteFormsRoundTrip) {
  const AnchorUuid uuid = countingUuid();
  EXPECT_EQ(utils::to_string(uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(anchor_utils::to_string(uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // Parsing accepts upper case, while output is lower case, so a text need not come back letter
  // for letter.
  EXPECT_EQ(utils::to_uuid(std::string("00010203-0405-0607-0809-0A0B0C0D0E0F")), uuid);
  const XrUuid xr = utils::to_xruuid(uuid);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(xr.data[i], i);
  AnchorUuid back{};
  anchor_utils::xrUuidToAnchorUuid(xr, back);
  EXPECT_EQ(back, uuid);
  XrUuid viaOut{};
  anchor_utils::uuidToXRExtUuid(uuid, viaOut);
  EXPECT_EQ(utils::to_uuid(viaOut), uuid);
}

TEST(AnchorUuidHelpers, MalformedTextIsRefused) {
  // Several of these are 36 characters long, so checking the length is not enough: one has its
  // hyphens shifted, one ends in "g", and one has no hyphens and a ":", the character right after
  // "9" in ASCII.
  for (const std::string text : {"", "{00010203-0405-0607-0809-0a0b0c0d0e0f}", " 00010203-0405-0607-0809-0a0b0c0d0e0f",
                                 "00010203-0405-0607-0809-0a0b0c0d0e0f ", "000102030405-0607-0809-0a0b0c0d0e0f-",
                                 "00010203-0405-0607-0809-0a0b0c0d0e0g", "00010203040506070809:a0b0c0d0e0f0000"}) {
    EXPECT_THROW(utils::to_uuid(text), boost::bad_lexical_cast) << "'" << text << "'";
  }
}

TEST(AnchorSpaceValidation, ComponentTypesAndSpacesWithoutAnchors) {
  struct Case {
    // Wide enough to list plain numbers next to each other, whether or not they are known types;
    // the cast happens at the call.
    int64_t type;
    XrResult expected;
  };
  // The refused values include direct neighbours of accepted ones, 8 after 7 and 1000269001 after
  // 1000269000. A range check would let such numbers through; only exact matches may pass.
  const std::vector<Case> cases = {{0, XR_SUCCESS},          {1, XR_SUCCESS},
                                   {7, XR_SUCCESS},          {1000269000, XR_SUCCESS},
                                   {1000288007, XR_SUCCESS}, {8, XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV},
                                   {0x7ffffffe, XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV},
                                   {1000269001, XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV}};
  for (const auto& c : cases) {
    EXPECT_EQ(anchor_utils::validateComponentType(XrSpaceComponentTypeQV(c.type)), c.expected) << c.type;
  }
  EXPECT_EQ(anchor_utils::validateSpaceComponent(XR_NULL_HANDLE, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV),
            XR_ERROR_HANDLE_INVALID);
  // A handle that is no live space at all is an invalid handle (a live space
  // without an anchor is refused as no anchor space; the loader tests show it).
  EXPECT_EQ(anchor_utils::validateSpaceComponent(reinterpret_cast<XrSpace>(uintptr_t{0x1234}),
                                                 XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV),
            XR_ERROR_HANDLE_INVALID);
}

TEST(AnchorSpaceLookups, UnknownSpacesAndUuidsGiveNilAndNull) {
  AnchorSpacesService* spaces = AnchorSpacesService::instance();
  const XrSpace unknown[2] = {reinterpret_cast<XrSpace>(uintptr_t{0x77}), XR_NULL_HANDLE};
  // Results stand at the index of their input. An unknown space still takes up its entry, so
  // callers can pair the two lists without a search.
  const auto uuids = spaces->getUUIDsFromSpaces(unknown, 2);
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_TRUE(uuids[0].is_nil());
  EXPECT_TRUE(uuids[1].is_nil());
  // A nil uuid, which is what an unknown space yields above, must not lead to a space when it is
  // fed back in.
  const auto found = spaces->getSpacesFromUUIDs({countingUuid(), AnchorUuid{}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], XR_NULL_HANDLE);
  EXPECT_EQ(found[1], XR_NULL_HANDLE);
  spaces->removeSpace(unknown[0]);  // unknown: nothing happens
}

}  // namespace
}  // namespace tessaly
