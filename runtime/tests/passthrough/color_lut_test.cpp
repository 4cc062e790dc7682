// Colour look-up tables of a passthrough: creation checks, updates, the
// flattened contents, the largest resolution in the system properties, and
// their destruction with the passthrough.
#include <gtest/gtest.h>

#include "passthrough/sim_passthrough_color_lut.h"
#include "passthrough/sim_passthrough_data.h"
#include "sim_handle_impl.h"
#include "styled_server.h"

namespace tessaly::test {
namespace {

// Checks the colour look-up table calls of a passthrough through the public entry points. One
// parameterised test runs a list of creation requests, each pairing a channel value, resolution
// and buffer size with the expected result and log message. A second test follows a single
// one-entry table through creation, a refused and an accepted update, and its end with the
// passthrough, reading the contents back from the registry record. Both need startPassthrough()
// first, since tables are created on the fixture's passthrough_.
struct CreateCase {
  const char* name;
  std::int32_t channels;
  std::uint32_t resolution;
  std::int64_t bufferSize;  // -1: exactly what the table needs
  XrResult result;
  const char* message;      // logged, or null
};
// The case by its own words, as test names show it.
void PrintTo(const CreateCase& c, std::ostream* out) { *out << c.name; }

class ColorLuts : public StyledPassthroughTest, public ::testing::WithParamInterface<CreateCase> {
 protected:
  // Takes the channel value as a plain integer so that cases can pass values the runtime must
  // refuse, such as 0 and 3. The info points straight into bytes, so the vector has to live until
  // the call returns.
  XrResult create(std::int32_t channels, std::uint32_t resolution, const std::vector<std::uint8_t>& bytes,
                  XrPassthroughColorLutVEXA* handle) {
    XrPassthroughColorLutCreateInfoVEXA info{XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA};
    info.channels = static_cast<XrPassthroughColorLutChannelsVEXA>(channels);
    info.resolution = resolution;
    info.data.bufferSize = static_cast<std::uint32_t>(bytes.size());
    info.data.buffer = bytes.data();
    return xr<PFN_xrCreatePassthroughColorLutVEXA>("xrCreatePassthroughColorLutVEXA")(passthrough_, &info, handle);
  }
};

TEST_P(ColorLuts, CreateChecks) {
  const CreateCase& c = GetParam();
  startPassthrough();
  // Channel value 1 takes three bytes an entry; the other values are counted with four, including
  // the invalid ones, whose size should not decide the result.
  const std::size_t entry = c.channels == 1 ? 3 : 4;
  // The table is a cube: channel value 1 at resolution 2 needs 3 * 2 * 2 * 2 = 24 bytes, and value
  // 2 at resolution 128 needs 4 * 128 * 128 * 128 = 8388608.
  const std::size_t need = entry * c.resolution * c.resolution * c.resolution;
  std::vector<std::uint8_t> bytes(c.bufferSize < 0 ? need : static_cast<std::size_t>(c.bufferSize), 7);
  // Drops what starting the passthrough logged, so a matching message must come from this
  // creation.
  logs_.clear();
  XrPassthroughColorLutVEXA handle = XR_NULL_HANDLE;
  EXPECT_EQ(create(c.channels, c.resolution, bytes, &handle), c.result);
  // The handle must be written on success and stay null on each refusal.
  EXPECT_EQ(handle != XR_NULL_HANDLE, c.result == XR_SUCCESS);
  if (c.message) {
    EXPECT_TRUE(logs_.contains(c.message)) << c.message;
  }
}

// Some cases break two rules to fix the order of the checks. ChannelsZero also has resolution 3,
// yet must log the channel message; Resolution256 passes an empty buffer, yet must fail on the
// limit and not on the size, which also spares a 64 MiB allocation. SizeMismatch gives 32 bytes,
// right for four-byte entries, where three-byte ones need 24.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColorLuts,
    ::testing::Values(
        CreateCase{"ResolutionZero", 2, 0, -1, XR_ERROR_VALIDATION_FAILURE, "Invalid resolution, must be a power of 2"},
        CreateCase{"ResolutionThree", 2, 3, -1, XR_ERROR_VALIDATION_FAILURE,
                   "Invalid resolution, must be a power of 2"},
        CreateCase{"Resolution256", 2, 256, 0, XR_ERROR_VALIDATION_FAILURE, "Resolution 256 exceeded maximum 128"},
        CreateCase{"Resolution128", 2, 128, -1, XR_SUCCESS, nullptr},
        CreateCase{"ChannelsZero", 0, 3, -1, XR_ERROR_VALIDATION_FAILURE, "Unknown channel count"},
        CreateCase{"ChannelsThree", 3, 2, -1, XR_ERROR_VALIDATION_FAILURE, "Unknown channel count"},
        CreateCase{"SizeMismatch", 1, 2, 32, XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA, nullptr},
        CreateCase{"RgbResolutionTwo", 1, 2, 24, XR_SUCCESS, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

class ColorLutRecords : public StyledPassthroughTest {};

TEST_F(ColorLutRecords, UpdatesFlatteningPropertiesAndDestructionWithThePassthrough) {
  startPassthrough();
  XrPassthroughColorLutCreateInfoVEXA info{XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA};
  info.channels = XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGB_VEXA;
  // Resolution 1 makes a table of one entry, so three bytes fill it.
  info.resolution = 1;
  const std::uint8_t rgb[3] = {255, 0, 51};
  info.data = {3, rgb};
  XrPassthroughColorLutVEXA handle = XR_NULL_HANDLE;
  ASSERT_EQ(xr<PFN_xrCreatePassthroughColorLutVEXA>("xrCreatePassthroughColorLutVEXA")(passthrough_, &info, &handle),
            XR_SUCCESS);
  auto record = ObjectRegistry::getInstance()->getPtr(handle);
  ASSERT_TRUE(record);
  // Bytes are divided by 255, so 51 becomes 0.2, and the alpha that RGB data lacks is filled in as
  // 1.
  EXPECT_EQ(record->convertToFlatRGBAFloats(), (std::vector<float>{1.0f, 0.0f, 0.2f, 1.0f}));
  // A wrong size at update keeps the contents.
  auto update = xr<PFN_xrUpdatePassthroughColorLutVEXA>("xrUpdatePassthroughColorLutVEXA");
  // Four bytes would suit one RGBA entry, but this table was created as RGB and still needs three.
  const std::uint8_t four[4] = {1, 2, 3, 4};
  XrPassthroughColorLutUpdateInfoVEXA updateInfo{XR_TYPE_PASSTHROUGH_COLOR_LUT_UPDATE_INFO_VEXA};
  updateInfo.data = {4, four};
  EXPECT_EQ(update(handle, &updateInfo), XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA);
  EXPECT_EQ(record->convertToFlatRGBAFloats(), (std::vector<float>{1.0f, 0.0f, 0.2f, 1.0f}));
  updateInfo.data = {3, four};
  EXPECT_EQ(update(handle, &updateInfo), XR_SUCCESS);
  // Index 2 is blue, whose new byte is 3; the old value was 0.2.
  EXPECT_FLOAT_EQ(record->convertToFlatRGBAFloats()[2], 3.0f / 255.0f);

  // The largest resolution, wherever the structure sits in the chain.
  for (int position = 0; position < 2; ++position) {
    XrSystemPassthroughColorLutPropertiesVEXA lut{XR_TYPE_SYSTEM_PASSTHROUGH_COLOR_LUT_PROPERTIES_VEXA};
    XrSystemPassthroughPropertiesQV passthrough{XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_QV};
    XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
    // Position 0 puts the table structure first in the chain, position 1 puts it last.
    if (position == 0) {
      properties.next = &lut;
      lut.next = &passthrough;
    } else {
      properties.next = &passthrough;
      passthrough.next = &lut;
    }
    XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
    systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    ASSERT_EQ(command<PFN_xrGetSystem>("xrGetSystem")(xrInstance_, &systemInfo, &system), XR_SUCCESS);
    ASSERT_EQ(command<PFN_xrGetSystemProperties>("xrGetSystemProperties")(xrInstance_, system, &properties),
              XR_SUCCESS);
    // The same limit that the Resolution256 creation case runs into.
    EXPECT_EQ(lut.maxColorLutResolution, 128u) << "position " << position;
    EXPECT_EQ(passthrough.supportsPassthrough, XR_TRUE);
  }

  // Destroying the passthrough destroys its tables first.
  ASSERT_EQ(xr<PFN_xrDestroyPassthroughQV>("xrDestroyPassthroughQV")(passthrough_), XR_SUCCESS);
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(handle));
  // The update info is still the one accepted above, so only the destroyed handle can cause the
  // refusal.
  EXPECT_EQ(update(handle, &updateInfo), XR_ERROR_HANDLE_INVALID);
  // Keeps the fixture from holding on to a handle that is already destroyed.
  passthrough_ = XR_NULL_HANDLE;
}

}  // namespace
}  // namespace tessaly::test
