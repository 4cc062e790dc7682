/*
 * Gives the runtime and its callers one agreed binary form for start-up, newer core calls and
 * vendor extensions. Start-up comes first: the loader passes one record in, and the runtime fills
 * a second that hands back the function through which other entry points are looked up. After that
 * a call commonly takes an input structure opening with type and next, then returns a handle,
 * fills a caller-owned output structure, or returns a request id that a later event repeats. Entry
 * points appear as function pointer types, so including this header adds nothing to link. Static
 * checks at the end pin record sizes, which makes field order and width part of the contract.
 */
#ifndef TESSALY_OPENXR_H_
#define TESSALY_OPENXR_H_ 1

/*
 * OpenXR declarations the runtime needs beyond the core headers installed on
 * the system (OpenXR 1.0.20): the loader negotiation records, newer core, KHR
 * and EXT items, and the runtime's own vendor extensions (XR_QV_*, XR_VEXA_*,
 * XR_VEXAX1_*, XR_OMBRIX_*). Structure types, results and enumerants carry the
 * numbers of the OpenXR registry. New enumerants of the core enumerations
 * (XrStructureType, XrResult, XrReferenceSpaceType) are constants cast to the
 * enumeration's type; a switch over such an enumeration that names them
 * switches over the value as an integer.
 */

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The cast gives the constant the enumeration's own type, so C++ code can assign it to a type
   field, where a plain integer would not convert. Numbers such as 1000471000 are in range because
   the core enumeration ends in a 0x7FFFFFFF enumerant. The result is still a constant expression
   and can serve as a case label. */
#define TESSALY_XR_TYPE(value) ((XrStructureType)(value))
/* The sign carries meaning: XR_SUCCEEDED accepts zero and above, XR_FAILED accepts negatives.
   Error constants pass negative numbers here, while results such as XR_RENDER_MODEL_UNAVAILABLE_QV
   pass positive ones and count as success. Losing a minus sign would turn an error into a success
   for callers that test with those macros. */
#define TESSALY_XR_RESULT(value) ((XrResult)(value))

/* ===========================================================================
 * Loader negotiation
 * ========================================================================= */

#define XR_CURRENT_LOADER_RUNTIME_VERSION 1
/* Tags the layout of the loader's record, not the negotiated interface version. Check it together
   with structType and structSize before reading later fields, because another layout could place
   those fields elsewhere. */
#define XR_LOADER_INFO_STRUCT_VERSION 1
#define XR_RUNTIME_INFO_STRUCT_VERSION 1

/* Negotiation records open with this tag instead of an XrStructureType and have no next pointer,
   so extension chains do not apply to them. A zero-filled record reads as value 0, which matches
   neither the loader nor the runtime record. The 0x7FFFFFFF enumerant keeps the tag at 32 bits,
   and the 40-byte record sizes checked at the end of the header rely on that. */
typedef enum XrLoaderInterfaceStructs {
    XR_LOADER_INTERFACE_STRUCT_UNINTIALIZED = 0,
    XR_LOADER_INTERFACE_STRUCT_LOADER_INFO = 1,
    XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST = 2,
    XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST = 3,
    XR_LOADER_INTERFACE_STRUCT_API_LAYER_CREATE_INFO = 4,
    XR_LOADER_INTERFACE_STRUCT_API_LAYER_NEXT_INFO = 5,
    XR_LOADER_INTERFACE_STRUCTS_MAX_ENUM = 0x7FFFFFFF
} XrLoaderInterfaceStructs;

/* What the loader tells the runtime (read only). */
typedef struct XrNegotiateLoaderInfo {
    XrLoaderInterfaceStructs structType;  /* XR_LOADER_INTERFACE_STRUCT_LOADER_INFO */
    uint32_t structVersion;               /* XR_LOADER_INFO_STRUCT_VERSION */
    size_t structSize;                    /* sizeof(XrNegotiateLoaderInfo) */
    /* Both ends of the range are inclusive. The runtime has to answer with one number inside it,
       in runtimeInterfaceVersion; a range of 1 to 1 leaves XR_CURRENT_LOADER_RUNTIME_VERSION as
       the single match. When the ranges do not meet, negotiation must fail instead of returning a
       number the loader did not offer. */
    uint32_t minInterfaceVersion;
    uint32_t maxInterfaceVersion;
    /* XrVersion packs major into the top 16 bits, minor into the next 16 and patch into the low
       32, so versions can be compared as plain integers. For example 1.0.20 is 0x0001000000000014,
       which is below 1.1.0 at 0x0001000100000000. */
    XrVersion minApiVersion;
    XrVersion maxApiVersion;
} XrNegotiateLoaderInfo;

/* What the runtime answers. */
typedef struct XrNegotiateRuntimeRequest {
    XrLoaderInterfaceStructs structType;  /* XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST */
    uint32_t structVersion;               /* XR_RUNTIME_INFO_STRUCT_VERSION */
    size_t structSize;                    /* sizeof(XrNegotiateRuntimeRequest) */
    /* The loader fills the three fields above before the call, and the runtime writes from here
       down. Four bytes of padding follow this field on a 64-bit build, because the 64-bit
       runtimeApiVersion starts at byte 24. */
    uint32_t runtimeInterfaceVersion;
    XrVersion runtimeApiVersion;
    /* The loader obtains the runtime's remaining functions through this pointer, so it has to be
       set before negotiation reports success. */
    PFN_xrGetInstanceProcAddr getInstanceProcAddr;
} XrNegotiateRuntimeRequest;

/* The loader finds this function by its exported name, since no XrInstance exists yet to look it
   up with. Its first argument is const input. The second goes both ways: the tag, version and size
   come in, and the chosen versions and the lookup function go out. */
typedef XrResult(XRAPI_PTR* PFN_xrNegotiateLoaderRuntimeInterface)(const XrNegotiateLoaderInfo* loaderInfo,
                                                                    XrNegotiateRuntimeRequest* runtimeRequest);

/* ===========================================================================
 * Newer core items (OpenXR 1.1) and KHR / EXT extensions
 * ========================================================================= */

#define XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR ((XrReferenceSpaceType)1000426000)

/* Registry values the runtime names in its messages. */
#define XR_REFERENCE_SPACE_TYPE_LOCALIZATION_MAP_ML ((XrReferenceSpaceType)1000139000)
#define XR_TYPE_WORLD_MESH_DETECTOR_CREATE_INFO_ML TESSALY_XR_TYPE(1000474001)
#define XR_TYPE_WORLD_MESH_REQUEST_COMPLETION_INFO_ML TESSALY_XR_TYPE(1000474012)

/* Registry numbers come in blocks of 1000 per extension, and structure types and results are
   counted separately within a block. Thus 1000118003 is the passthrough composition layer type
   while -1000118003 is the passthrough not-permitted error, and the two are unrelated. A new
   constant needs its registered number and sign, not the next value that looks free here. */
#define XR_ERROR_PERMISSION_INSUFFICIENT TESSALY_XR_RESULT(-1000710000)
#define XR_ERROR_EXTENSION_DEPENDENCY_NOT_ENABLED TESSALY_XR_RESULT(-1000710001)

/* XrUuid (core) and XrUuidEXT (XR_EXT_uuid): 16 bytes. */
#define XR_UUID_SIZE 16
#define XR_UUID_SIZE_EXT 16
/* A byte array has an alignment of 1, so this struct can follow a 4-byte field without padding. In
   XrEventDataStartColocationAdvertisementCompleteVEXA it starts at byte 28. Code that wants the id
   as 64-bit words should copy the bytes out, because the address may not be 8-byte aligned. */
typedef struct XrUuid {
    uint8_t data[XR_UUID_SIZE];
} XrUuid;
/* Holds the same 16 bytes as XrUuid but is a separate type, so C++ will not convert one to the
   other and the bytes have to be copied. The spatial entity structures use this type, while group
   sharing and colocation use XrUuid; mixing them up in a signature is a compile error. */
typedef struct XrUuidEXT {
    uint8_t data[XR_UUID_SIZE_EXT];
} XrUuidEXT;

/* xrLocateSpaces (core) and XR_KHR_locate_spaces. */
#define XR_KHR_locate_spaces 1
#define XR_KHR_locate_spaces_SPEC_VERSION 1
/* The lower-case macro tells the preprocessor that the declarations exist, while this string is
   what an application passes when it enables the extension at instance creation. Names are matched
   as exact, case-sensitive text, so a spelling change makes the extension impossible to enable by
   its published name. */
#define XR_KHR_LOCATE_SPACES_EXTENSION_NAME "XR_KHR_locate_spaces"
#define XR_TYPE_SPACES_LOCATE_INFO TESSALY_XR_TYPE(1000471000)
#define XR_TYPE_SPACE_LOCATIONS TESSALY_XR_TYPE(1000471001)
#define XR_TYPE_SPACE_VELOCITIES TESSALY_XR_TYPE(1000471002)
/* Expands to the core constant, so both names have one number. A switch may list one of them but
   not both, because duplicate case values do not compile. */
#define XR_TYPE_SPACES_LOCATE_INFO_KHR XR_TYPE_SPACES_LOCATE_INFO
#define XR_TYPE_SPACE_LOCATIONS_KHR XR_TYPE_SPACE_LOCATIONS
#define XR_TYPE_SPACE_VELOCITIES_KHR XR_TYPE_SPACE_VELOCITIES

/* One base space and one time apply to the whole batch, so locating spaces at two different times
   takes two calls. The array belongs to the caller and holds spaceCount handles; results match
   them by index. */
typedef struct XrSpacesLocateInfo {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace baseSpace;
    XrTime time;
    uint32_t spaceCount;
    const XrSpace* spaces;
} XrSpacesLocateInfo;
/* An array entry without type or next, which means nothing can be chained to a single result.
   Extra data for the batch hangs off the enclosing XrSpaceLocations instead. Test locationFlags
   before using pose, since position and orientation have separate validity bits. */
typedef struct XrSpaceLocationData {
    XrSpaceLocationFlags locationFlags;
    XrPosef pose;
} XrSpaceLocationData;
/* The count here is input, not a capacity with a count returned beside it: the caller sizes the
   array to match XrSpacesLocateInfo::spaceCount. With 3 spaces, locations must hold 3 entries and
   entry 2 answers spaces[2]. */
typedef struct XrSpaceLocations {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t locationCount;
    XrSpaceLocationData* locations;
} XrSpaceLocations;
typedef struct XrSpaceVelocityData {
    XrSpaceVelocityFlags velocityFlags;
    XrVector3f linearVelocity;
    XrVector3f angularVelocity;
} XrSpaceVelocityData;
/* Requests velocities by being chained to XrSpaceLocations::next before the call. Its array runs
   parallel to the locations, so velocityCount has to agree with the number of spaces as well.
   Without this link in the chain the caller gets poses alone. */
typedef struct XrSpaceVelocities {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t velocityCount;
    XrSpaceVelocityData* velocities;
} XrSpaceVelocities;
/* Plain aliases, so core and KHR callers pass the very same structures and one implementation can
   serve both entry points. Changing a core structure changes the KHR one with it. */
typedef XrSpacesLocateInfo XrSpacesLocateInfoKHR;
typedef XrSpaceLocationData XrSpaceLocationDataKHR;
typedef XrSpaceLocations XrSpaceLocationsKHR;
typedef XrSpaceVelocityData XrSpaceVelocityDataKHR;
typedef XrSpaceVelocities XrSpaceVelocitiesKHR;
typedef XrResult(XRAPI_PTR* PFN_xrLocateSpaces)(XrSession session, const XrSpacesLocateInfo* locateInfo,
                                                 XrSpaceLocations* spaceLocations);
typedef PFN_xrLocateSpaces PFN_xrLocateSpacesKHR;

/* XR_KHR_metal_enable and XR_KHRX2_metal_enable. */
#define XR_KHR_metal_enable 1
#define XR_KHR_metal_enable_SPEC_VERSION 1
#define XR_KHR_METAL_ENABLE_EXTENSION_NAME "XR_KHR_metal_enable"
#define XR_KHRX2_metal_enable 1
#define XR_KHRX2_metal_enable_SPEC_VERSION 1
#define XR_KHRX2_METAL_ENABLE_EXTENSION_NAME "XR_KHRX2_metal_enable"
/* The KHR and KHRX2 extensions share these three numbers and the structures below. The type field
   therefore cannot tell which of the two an application enabled; that has to come from the list of
   enabled extensions. */
#define XR_TYPE_GRAPHICS_BINDING_METAL_KHR TESSALY_XR_TYPE(1000029000)
#define XR_TYPE_SWAPCHAIN_IMAGE_METAL_KHR TESSALY_XR_TYPE(1000029001)
#define XR_TYPE_GRAPHICS_REQUIREMENTS_METAL_KHR TESSALY_XR_TYPE(1000029002)
/* Metal objects travel as void pointers, which keeps this header usable from plain C and C++
   without Apple's Objective-C headers. The compiler cannot check what is passed, so the receiving
   code must cast to the proper Metal type itself. The binding is chained to
   XrSessionCreateInfo::next when the session is created. */
typedef struct XrGraphicsBindingMetalKHR {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    void* commandQueue;
} XrGraphicsBindingMetalKHR;
typedef struct XrSwapchainImageMetalKHR {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    void* texture;
} XrSwapchainImageMetalKHR;
/* Output of the requirements query. The metalDevice written here tells the application which
   device to build its command queue on, so the query has to come before the session's graphics
   binding is filled in. */
typedef struct XrGraphicsRequirementsMetalKHR {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    void* metalDevice;
} XrGraphicsRequirementsMetalKHR;
typedef XrResult(XRAPI_PTR* PFN_xrGetMetalGraphicsRequirementsKHR)(XrInstance instance, XrSystemId systemId,
                                                                    XrGraphicsRequirementsMetalKHR* graphicsRequirements);
typedef PFN_xrGetMetalGraphicsRequirementsKHR PFN_xrGetMetalGraphicsRequirementsKHRX2;

/* XR_EXT_user_presence. */
#define XR_EXT_user_presence 1
#define XR_EXT_user_presence_SPEC_VERSION 1
#define XR_EXT_USER_PRESENCE_EXTENSION_NAME "XR_EXT_user_presence"
#define XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT TESSALY_XR_TYPE(1000470000)
#define XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT TESSALY_XR_TYPE(1000470001)
/* Queued as an event and read by casting the polled XrEventDataBuffer once its type matches. The
   session handle sits at byte 16 and the flag at byte 24, and tail padding brings the record to 32
   bytes. */
typedef struct XrEventDataUserPresenceChangedEXT {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSession session;
    XrBool32 isUserPresent;
} XrEventDataUserPresenceChangedEXT;
/* A capability record the caller chains to XrSystemProperties::next before calling
   xrGetSystemProperties. The next pointer is not const because the runtime walks the chain and
   writes into it. The caller must set type first, as that is how the runtime recognises the link.
   The other system property records below are used the same way. */
typedef struct XrSystemUserPresencePropertiesEXT {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsUserPresence;
} XrSystemUserPresencePropertiesEXT;

/* XR_EXT_hand_interaction: an interaction profile, no structures. */
#define XR_EXT_hand_interaction 1
#define XR_EXT_hand_interaction_SPEC_VERSION 1
#define XR_EXT_HAND_INTERACTION_EXTENSION_NAME "XR_EXT_hand_interaction"

/* XR_EXT_composition_layer_inverted_alpha. */
#define XR_EXT_composition_layer_inverted_alpha 1
#define XR_EXT_composition_layer_inverted_alpha_SPEC_VERSION 1
#define XR_EXT_COMPOSITION_LAYER_INVERTED_ALPHA_EXTENSION_NAME "XR_EXT_composition_layer_inverted_alpha"
/* Core layer flags occupy bits 0x1, 0x2 and 0x4, so this one takes the next bit and can be
   combined with them by OR. As a static const it gives each including source file its own copy,
   and in C it cannot be used as a case label. */
static const XrCompositionLayerFlags XR_COMPOSITION_LAYER_INVERTED_ALPHA_BIT_EXT = 0x00000008;

/* ===========================================================================
 * XR_QV_* extensions
 * ========================================================================= */

/* XR_QV_composition_layer_image_layout */
#define XR_QV_composition_layer_image_layout 1
#define XR_QV_COMPOSITION_LAYER_IMAGE_LAYOUT_EXTENSION_NAME "XR_QV_composition_layer_image_layout"
#define XR_TYPE_COMPOSITION_LAYER_IMAGE_LAYOUT_QV TESSALY_XR_TYPE(1000040000)
typedef XrFlags64 XrCompositionLayerImageLayoutFlagsQV;
static const XrCompositionLayerImageLayoutFlagsQV XR_COMPOSITION_LAYER_IMAGE_LAYOUT_VERTICAL_FLIP_BIT_QV = 0x00000001;
/* No entry point below takes this structure directly, so it reaches the runtime through a layer's
   next chain. A layer without it has made no statement about orientation, while the vertical flip
   bit in flags asks for the image to be read upside down. */
typedef struct XrCompositionLayerImageLayoutQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrCompositionLayerImageLayoutFlagsQV flags;
} XrCompositionLayerImageLayoutQV;

/* XR_QV_composition_layer_alpha_blend */
#define XR_QV_composition_layer_alpha_blend 1
#define XR_QV_COMPOSITION_LAYER_ALPHA_BLEND_EXTENSION_NAME "XR_QV_composition_layer_alpha_blend"
#define XR_TYPE_COMPOSITION_LAYER_ALPHA_BLEND_QV TESSALY_XR_TYPE(1000041001)
/* These numbers are not those of VkBlendFactor, although the first two agree. Vulkan uses 2 for
   source colour and 6 for source alpha, whereas source alpha is 2 here. Translate through a
   switch; a direct cast would blend by colour channels without a compile error. */
typedef enum XrBlendFactorQV {
    XR_BLEND_FACTOR_ZERO_QV = 0,
    XR_BLEND_FACTOR_ONE_QV = 1,
    XR_BLEND_FACTOR_SRC_ALPHA_QV = 2,
    XR_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA_QV = 3,
    XR_BLEND_FACTOR_DST_ALPHA_QV = 4,
    XR_BLEND_FACTOR_ONE_MINUS_DST_ALPHA_QV = 5,
    XR_BLEND_FACTOR_MAX_ENUM_QV = 0x7FFFFFFF
} XrBlendFactorQV;
/* Colour and alpha have separate factor pairs, so a layer can blend its colour one way and still
   keep control of the alpha left in the target. ZERO has the value 0, so a zero-filled structure
   asks for factor zero in the four slots and not for default blending. */
typedef struct XrCompositionLayerAlphaBlendQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBlendFactorQV srcFactorColor;
    XrBlendFactorQV dstFactorColor;
    XrBlendFactorQV srcFactorAlpha;
    XrBlendFactorQV dstFactorAlpha;
} XrCompositionLayerAlphaBlendQV;

/* XR_QV_composition_layer_depth_test (the depth-test layer structure) */
#define XR_TYPE_COMPOSITION_LAYER_DEPTH_TEST_QV TESSALY_XR_TYPE(1000212000)
/* The low three bits act as less (1), equal (2) and greater (4), and the combined tests are their
   sums: LESS_OR_EQUAL is 1 + 2 = 3 and GREATER_OR_EQUAL is 2 + 4 = 6. The order also matches
   VkCompareOp, so values 0 to 7 convert one to one. */
typedef enum XrCompareOpQV {
    XR_COMPARE_OP_NEVER_QV = 0,
    XR_COMPARE_OP_LESS_QV = 1,
    XR_COMPARE_OP_EQUAL_QV = 2,
    XR_COMPARE_OP_LESS_OR_EQUAL_QV = 3,
    XR_COMPARE_OP_GREATER_QV = 4,
    XR_COMPARE_OP_NOT_EQUAL_QV = 5,
    XR_COMPARE_OP_GREATER_OR_EQUAL_QV = 6,
    XR_COMPARE_OP_ALWAYS_QV = 7,
    XR_COMPARE_OPQV_MAX_ENUM_QV = 0x7FFFFFFF
} XrCompareOpQV;
/* Testing and writing depth are separate choices: compareOp decides whether a fragment passes, and
   depthMask whether its depth is stored. A zero-filled structure means compare NEVER with no depth
   write, so both fields need deliberate values. */
typedef struct XrCompositionLayerDepthTestQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrBool32 depthMask;
    XrCompareOpQV compareOp;
} XrCompositionLayerDepthTestQV;

/* XR_QV_swapchain_update_state */
#define XR_QV_swapchain_update_state 1
#define XR_QV_SWAPCHAIN_UPDATE_STATE_EXTENSION_NAME "XR_QV_swapchain_update_state"
/* Common prefix of the swapchain state structures. The receiver reads type through this header and
   then casts to the structure it names. The may-alias attribute permits that view under GCC and
   Clang, whose strict aliasing rules could otherwise reorder the accesses. */
typedef struct XR_MAY_ALIAS XrSwapchainStateBaseHeaderQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
} XrSwapchainStateBaseHeaderQV;
typedef XrResult(XRAPI_PTR* PFN_xrUpdateSwapchainQV)(XrSwapchain swapchain, const XrSwapchainStateBaseHeaderQV* state);
/* The getter takes the same header without const. The caller sets type to select which state it
   wants, and the runtime fills the rest of that larger structure, so the memory behind the pointer
   must have the full size of the selected type. */
typedef XrResult(XRAPI_PTR* PFN_xrGetSwapchainStateQV)(XrSwapchain swapchain, XrSwapchainStateBaseHeaderQV* state);

/* XR_QV_display_refresh_rate */
#define XR_QV_display_refresh_rate 1
#define XR_QV_DISPLAY_REFRESH_RATE_EXTENSION_NAME "XR_QV_display_refresh_rate"
#define XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV TESSALY_XR_TYPE(1000101000)
#define XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV TESSALY_XR_RESULT(-1000101000)
/* Carries both rates, so a receiver does not have to remember the earlier one. It names no
   session; the two floats end the record at 24 bytes. */
typedef struct XrEventDataDisplayRefreshRateChangedQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    float fromDisplayRefreshRate;
    float toDisplayRefreshRate;
} XrEventDataDisplayRefreshRateChangedQV;
/* Follows OpenXR's two-call pattern. A capacity of 0 asks for the count, and a second call with
   enough room gets the values. If 4 rates exist and the capacity is 2, the call reports
   XR_ERROR_SIZE_INSUFFICIENT and still returns 4 in the count. */
typedef XrResult(XRAPI_PTR* PFN_xrEnumerateDisplayRefreshRatesQV)(XrSession session, uint32_t displayRefreshRateCapacityInput,
                                                                   uint32_t* displayRefreshRateCountOutput,
                                                                   float* displayRefreshRates);
typedef XrResult(XRAPI_PTR* PFN_xrGetDisplayRefreshRateQV)(XrSession session, float* displayRefreshRate);
/* The rate should be one that the enumeration returned;
   XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV exists for other values. A request is not yet a
   change, and the switch itself is announced by the refresh-rate event with the old and new rate. */
typedef XrResult(XRAPI_PTR* PFN_xrRequestDisplayRefreshRateQV)(XrSession session, float displayRefreshRate);

/* XR_QV_common_events (events only; its user-present event is type 1000075000) */
#define XR_QV_common_events 1
#define XR_QV_COMMON_EVENTS_EXTENSION_NAME "XR_QV_common_events"

/* XR_QV_color_space */
#define XR_QV_color_space 1
#define XR_QV_COLOR_SPACE_EXTENSION_NAME "XR_QV_color_space"
#define XR_TYPE_SYSTEM_COLOR_SPACE_PROPERTIES_QV TESSALY_XR_TYPE(1000108000)
/* UNMANAGED has the value 0, so a zero-filled colour space field is a meaningful choice and cannot
   double as a marker for not set. */
typedef enum XrColorSpaceQV {
    XR_COLOR_SPACE_UNMANAGED_QV = 0,
    XR_COLOR_SPACE_REC2020_QV = 1,
    XR_COLOR_SPACE_REC709_QV = 2,
    XR_COLOR_SPACE_RIFT_CV1_QV = 3,
    XR_COLOR_SPACE_RIFT_S_QV = 4,
    XR_COLOR_SPACE_QUEST_QV = 5,
    XR_COLOR_SPACE_P3_QV = 6,
    XR_COLOR_SPACE_ADOBE_RGB_QV = 7,
    XR_COLOR_SPACE_MAX_ENUM_QV = 0x7FFFFFFF
} XrColorSpaceQV;
typedef struct XrSystemColorSpacePropertiesQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrColorSpaceQV colorSpace;
} XrSystemColorSpacePropertiesQV;
typedef XrResult(XRAPI_PTR* PFN_xrEnumerateColorSpacesQV)(XrSession session, uint32_t colorSpaceCapacityInput,
                                                           uint32_t* colorSpaceCountOutput, XrColorSpaceQV* colorSpaces);
/* The const on a by-value parameter is not part of the function's type in C or C++. An
   implementation may be declared without it and still match this pointer type. */
typedef XrResult(XRAPI_PTR* PFN_xrSetColorSpaceQV)(XrSession session, const XrColorSpaceQV colorSpace);

/* XR_QV_hand_tracking_mesh (with the aim and scale structures of the hand tracker) */
#define XR_QV_hand_tracking_mesh 1
#define XR_QV_HAND_TRACKING_MESH_EXTENSION_NAME "XR_QV_hand_tracking_mesh"
#define XR_TYPE_HAND_TRACKING_MESH_QV TESSALY_XR_TYPE(1000110001)
#define XR_TYPE_HAND_TRACKING_SCALE_QV TESSALY_XR_TYPE(1000110003)
#define XR_TYPE_HAND_TRACKING_AIM_STATE_QV TESSALY_XR_TYPE(1000111001)
#define XR_TYPE_HAND_TRACKING_CAPSULES_STATE_QV TESSALY_XR_TYPE(1000112000)
/* Four 16-bit integers, 8 bytes in total. As vertexBlendIndices each element selects up to four
   joints for one vertex, and the XrVector4f at the same position in vertexBlendWeights gives their
   shares. */
typedef struct XrVector4sQV {
    int16_t x;
    int16_t y;
    int16_t z;
    int16_t w;
} XrVector4sQV;
/* Combines three two-call groups in one structure: joints, vertices and indices. With the
   capacities at 0 the runtime reports the three counts; the caller then allocates the arrays and
   calls again. A capacity applies to its whole group, so jointCapacityInput bounds jointBindPoses,
   jointRadii and jointParents together and they must be allocated to the same length. */
typedef struct XrHandTrackingMeshQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t jointCapacityInput;
    uint32_t jointCountOutput;
    XrPosef* jointBindPoses;
    float* jointRadii;
    XrHandJointEXT* jointParents;
    /* This capacity covers the five vertex arrays below, which run in parallel. Element i of the
       positions, normals, UVs, blend indices and blend weights describes one vertex, so a shorter
       allocation for one of them would be overrun. */
    uint32_t vertexCapacityInput;
    uint32_t vertexCountOutput;
    XrVector3f* vertexPositions;
    XrVector3f* vertexNormals;
    XrVector2f* vertexUVs;
    XrVector4sQV* vertexBlendIndices;
    XrVector4f* vertexBlendWeights;
    uint32_t indexCapacityInput;
    uint32_t indexCountOutput;
    /* Signed 16-bit indices can address vertices 0 to 32767. The space mesh structure uses
       unsigned 32-bit indices instead, so an index buffer cannot be shared between the two without
       conversion. */
    int16_t* indices;
} XrHandTrackingMeshQV;
/* Mixes directions: the two Output floats are written by the runtime, while overrideHandScale and
   overrideValueInput are read from the caller. Initialise the override fields before the call,
   because a leftover nonzero flag would ask for a scale nobody chose. */
typedef struct XrHandTrackingScaleQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    float sensorOutput;
    float currentOutput;
    XrBool32 overrideHandScale;
    float overrideValueInput;
} XrHandTrackingScaleQV;
typedef XrFlags64 XrHandTrackingAimFlagsQV;
/* Bits combine in one 64-bit status word. For example 0x7 means computed, valid and index pinching
   together. Test the bits with AND and not by equality, since pinch, dominant-hand and menu bits
   can be set at the same time. */
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_COMPUTED_BIT_QV = 0x00000001;
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_VALID_BIT_QV = 0x00000002;
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_INDEX_PINCHING_BIT_QV = 0x00000004;
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_MIDDLE_PINCHING_BIT_QV = 0x00000008;
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_RING_PINCHING_BIT_QV = 0x00000010;
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_LITTLE_PINCHING_BIT_QV = 0x00000020;
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_SYSTEM_GESTURE_BIT_QV = 0x00000040;
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_DOMINANT_HAND_BIT_QV = 0x00000080;
static const XrHandTrackingAimFlagsQV XR_HAND_TRACKING_AIM_MENU_PRESSED_BIT_QV = 0x00000100;
/* An output link with no entry point of its own, so it travels in the next chain of another hand
   tracking call. Look at the valid bit in status before using aimPose. The pinch strengths are
   separate floats that add a degree to the on-or-off pinch bits. */
typedef struct XrHandTrackingAimStateQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrHandTrackingAimFlagsQV status;
    XrPosef aimPose;
    float pinchStrengthIndex;
    float pinchStrengthMiddle;
    float pinchStrengthRing;
    float pinchStrengthLittle;
} XrHandTrackingAimStateQV;
#define XR_HAND_TRACKING_CAPSULE_POINT_COUNT_QV 2
#define XR_HAND_TRACKING_CAPSULE_COUNT_QV 19
/* A capsule is a line segment between two points, thickened by radius. The joint field names the
   hand joint it belongs to. At 24 + 4 + 4 bytes an entry takes 32 bytes and contains no padding. */
typedef struct XrHandCapsuleQV {
    XrVector3f points[XR_HAND_TRACKING_CAPSULE_POINT_COUNT_QV];
    float radius;
    XrHandJointEXT joint;
} XrHandCapsuleQV;
typedef struct XrHandTrackingCapsulesStateQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    /* The array is stored inline with a fixed length, so there is no capacity to pass. With 19
       entries of 32 bytes after the 16-byte header the structure is 624 bytes, and changing the
       count constant changes that layout. */
    XrHandCapsuleQV capsules[XR_HAND_TRACKING_CAPSULE_COUNT_QV];
} XrHandTrackingCapsulesStateQV;
typedef XrResult(XRAPI_PTR* PFN_xrGetHandMeshQV)(XrHandTrackerEXT handTracker, XrHandTrackingMeshQV* mesh);

/* XR_QV_body_tracking */
#define XR_QV_body_tracking 1
#define XR_QV_BODY_TRACKING_EXTENSION_NAME "XR_QV_body_tracking"
#define XR_TYPE_BODY_TRACKER_CREATE_INFO_QV TESSALY_XR_TYPE(1000076001)
#define XR_TYPE_BODY_JOINTS_LOCATE_INFO_QV TESSALY_XR_TYPE(1000076002)
#define XR_TYPE_SYSTEM_BODY_TRACKING_PROPERTIES_QV TESSALY_XR_TYPE(1000076004)
#define XR_TYPE_BODY_JOINT_LOCATIONS_QV TESSALY_XR_TYPE(1000076005)
#define XR_TYPE_BODY_SKELETON_QV TESSALY_XR_TYPE(1000076006)
/* XR_DEFINE_HANDLE supplies its own semicolon, which is why none follows. It makes a pointer to an
   opaque struct on 64-bit builds and a uint64_t elsewhere, so a handle takes 8 bytes either way.
   On 64-bit builds the handle types are distinct, and passing a body tracker where another handle
   is expected fails to compile in C++. */
XR_DEFINE_HANDLE(XrBodyTrackerQV)
#define XR_BODY_JOINT_COUNT_QV 70
typedef enum XrBodyJointQV {
    /* Values double as indices into the joint arrays of the default set, so they must stay dense
       from 0. The torso and arms take 0 to 17, the left hand 18 to 43 and the right hand 44 to 69,
       which gives 18 + 26 + 26 = 70 entries. Inserting a joint in the middle would shift the later
       ones for compiled applications. */
    XR_BODY_JOINT_ROOT_QV = 0,
    XR_BODY_JOINT_HIPS_QV = 1,
    XR_BODY_JOINT_SPINE_LOWER_QV = 2,
    XR_BODY_JOINT_SPINE_MIDDLE_QV = 3,
    XR_BODY_JOINT_SPINE_UPPER_QV = 4,
    XR_BODY_JOINT_CHEST_QV = 5,
    XR_BODY_JOINT_NECK_QV = 6,
    XR_BODY_JOINT_HEAD_QV = 7,
    XR_BODY_JOINT_LEFT_SHOULDER_QV = 8,
    XR_BODY_JOINT_LEFT_SCAPULA_QV = 9,
    XR_BODY_JOINT_LEFT_ARM_UPPER_QV = 10,
    XR_BODY_JOINT_LEFT_ARM_LOWER_QV = 11,
    XR_BODY_JOINT_LEFT_HAND_WRIST_TWIST_QV = 12,
    XR_BODY_JOINT_RIGHT_SHOULDER_QV = 13,
    XR_BODY_JOINT_RIGHT_SCAPULA_QV = 14,
    XR_BODY_JOINT_RIGHT_ARM_UPPER_QV = 15,
    XR_BODY_JOINT_RIGHT_ARM_LOWER_QV = 16,
    XR_BODY_JOINT_RIGHT_HAND_WRIST_TWIST_QV = 17,
    /* The left hand repeats the 26-joint order of XR_EXT_hand_tracking, starting at 18. A hand
       joint therefore converts by addition: index tip is 10 there, and 18 + 10 = 28 is
       XR_BODY_JOINT_LEFT_HAND_INDEX_TIP_QV. */
    XR_BODY_JOINT_LEFT_HAND_PALM_QV = 18,
    XR_BODY_JOINT_LEFT_HAND_WRIST_QV = 19,
    XR_BODY_JOINT_LEFT_HAND_THUMB_METACARPAL_QV = 20,
    XR_BODY_JOINT_LEFT_HAND_THUMB_PROXIMAL_QV = 21,
    XR_BODY_JOINT_LEFT_HAND_THUMB_DISTAL_QV = 22,
    XR_BODY_JOINT_LEFT_HAND_THUMB_TIP_QV = 23,
    XR_BODY_JOINT_LEFT_HAND_INDEX_METACARPAL_QV = 24,
    XR_BODY_JOINT_LEFT_HAND_INDEX_PROXIMAL_QV = 25,
    XR_BODY_JOINT_LEFT_HAND_INDEX_INTERMEDIATE_QV = 26,
    XR_BODY_JOINT_LEFT_HAND_INDEX_DISTAL_QV = 27,
    XR_BODY_JOINT_LEFT_HAND_INDEX_TIP_QV = 28,
    XR_BODY_JOINT_LEFT_HAND_MIDDLE_METACARPAL_QV = 29,
    XR_BODY_JOINT_LEFT_HAND_MIDDLE_PROXIMAL_QV = 30,
    XR_BODY_JOINT_LEFT_HAND_MIDDLE_INTERMEDIATE_QV = 31,
    XR_BODY_JOINT_LEFT_HAND_MIDDLE_DISTAL_QV = 32,
    XR_BODY_JOINT_LEFT_HAND_MIDDLE_TIP_QV = 33,
    XR_BODY_JOINT_LEFT_HAND_RING_METACARPAL_QV = 34,
    XR_BODY_JOINT_LEFT_HAND_RING_PROXIMAL_QV = 35,
    XR_BODY_JOINT_LEFT_HAND_RING_INTERMEDIATE_QV = 36,
    XR_BODY_JOINT_LEFT_HAND_RING_DISTAL_QV = 37,
    XR_BODY_JOINT_LEFT_HAND_RING_TIP_QV = 38,
    XR_BODY_JOINT_LEFT_HAND_LITTLE_METACARPAL_QV = 39,
    XR_BODY_JOINT_LEFT_HAND_LITTLE_PROXIMAL_QV = 40,
    XR_BODY_JOINT_LEFT_HAND_LITTLE_INTERMEDIATE_QV = 41,
    XR_BODY_JOINT_LEFT_HAND_LITTLE_DISTAL_QV = 42,
    XR_BODY_JOINT_LEFT_HAND_LITTLE_TIP_QV = 43,
    /* The right hand uses the same order from 44, so it lies exactly 26 above the left. Index tip
       becomes 44 + 10 = 54, and adding 26 to a left-hand joint gives its mirror. */
    XR_BODY_JOINT_RIGHT_HAND_PALM_QV = 44,
    XR_BODY_JOINT_RIGHT_HAND_WRIST_QV = 45,
    XR_BODY_JOINT_RIGHT_HAND_THUMB_METACARPAL_QV = 46,
    XR_BODY_JOINT_RIGHT_HAND_THUMB_PROXIMAL_QV = 47,
    XR_BODY_JOINT_RIGHT_HAND_THUMB_DISTAL_QV = 48,
    XR_BODY_JOINT_RIGHT_HAND_THUMB_TIP_QV = 49,
    XR_BODY_JOINT_RIGHT_HAND_INDEX_METACARPAL_QV = 50,
    XR_BODY_JOINT_RIGHT_HAND_INDEX_PROXIMAL_QV = 51,
    XR_BODY_JOINT_RIGHT_HAND_INDEX_INTERMEDIATE_QV = 52,
    XR_BODY_JOINT_RIGHT_HAND_INDEX_DISTAL_QV = 53,
    XR_BODY_JOINT_RIGHT_HAND_INDEX_TIP_QV = 54,
    XR_BODY_JOINT_RIGHT_HAND_MIDDLE_METACARPAL_QV = 55,
    XR_BODY_JOINT_RIGHT_HAND_MIDDLE_PROXIMAL_QV = 56,
    XR_BODY_JOINT_RIGHT_HAND_MIDDLE_INTERMEDIATE_QV = 57,
    XR_BODY_JOINT_RIGHT_HAND_MIDDLE_DISTAL_QV = 58,
    XR_BODY_JOINT_RIGHT_HAND_MIDDLE_TIP_QV = 59,
    XR_BODY_JOINT_RIGHT_HAND_RING_METACARPAL_QV = 60,
    XR_BODY_JOINT_RIGHT_HAND_RING_PROXIMAL_QV = 61,
    XR_BODY_JOINT_RIGHT_HAND_RING_INTERMEDIATE_QV = 62,
    XR_BODY_JOINT_RIGHT_HAND_RING_DISTAL_QV = 63,
    XR_BODY_JOINT_RIGHT_HAND_RING_TIP_QV = 64,
    XR_BODY_JOINT_RIGHT_HAND_LITTLE_METACARPAL_QV = 65,
    XR_BODY_JOINT_RIGHT_HAND_LITTLE_PROXIMAL_QV = 66,
    XR_BODY_JOINT_RIGHT_HAND_LITTLE_INTERMEDIATE_QV = 67,
    XR_BODY_JOINT_RIGHT_HAND_LITTLE_DISTAL_QV = 68,
    XR_BODY_JOINT_RIGHT_HAND_LITTLE_TIP_QV = 69,
    /* Equals XR_BODY_JOINT_COUNT_QV and is a count, not a joint of the default set. The full-body
       set has 84 joints, so there an array index of 70 is a real entry; check a bound against the
       set in use and not against this value. */
    XR_BODY_JOINT_COUNT_ENUM_QV = 70,
    /* A marker for no joint. It is negative, so test for it before using a joint value as an array
       index or converting it to an unsigned type, where it would become a very large number. */
    XR_BODY_JOINT_NONE_QV = -1,
    XR_BODY_JOINT_MAX_ENUM_QV = 0x7FFFFFFF
} XrBodyJointQV;
typedef enum XrBodyJointSetQV {
    XR_BODY_JOINT_SET_DEFAULT_QV = 0,
    /* XR_VEXA_body_tracking_full_body: 84 joints */
    XR_BODY_JOINT_SET_FULL_BODY_VEXA = 1000274000,
    /* Joint sets are selected by this enumeration at tracker creation. The vendor set has a
       registry-sized number, so use a switch on the known sets; the values are too sparse to index
       a table. */
    XR_BODY_JOINT_SET_MAX_ENUM_QV = 0x7FFFFFFF
} XrBodyJointSetQV;
typedef struct XrBodyJointLocationQV {
    XrSpaceLocationFlags locationFlags;
    XrPosef pose;
} XrBodyJointLocationQV;
typedef struct XrSystemBodyTrackingPropertiesQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsBodyTracking;
} XrSystemBodyTrackingPropertiesQV;
/* The joint set is fixed here for the tracker's lifetime as far as this interface goes, because no
   later call takes one. It decides how long the arrays given to locate and skeleton calls have to
   be: 70 for the default set and 84 for the full-body set. */
typedef struct XrBodyTrackerCreateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrBodyJointSetQV bodyJointSet;
} XrBodyTrackerCreateInfoQV;
/* Joint numbers are plain int32_t instead of XrBodyJointQV, so one record type can carry joints of
   either set, including numbers above 69. The parentJoint link turns the flat array into a tree;
   XR_BODY_JOINT_NONE_QV fits in the signed field for a joint without a parent. */
typedef struct XrBodySkeletonJointQV {
    int32_t joint;
    int32_t parentJoint;
    XrPosef pose;
} XrBodySkeletonJointQV;
typedef struct XrBodySkeletonQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    /* There is no separate output count, so jointCount is the caller's statement of how large the
       joints array is. It has to match the tracker's joint set, and the runtime must not write
       past it. */
    uint32_t jointCount;
    XrBodySkeletonJointQV* joints;
} XrBodySkeletonQV;
typedef struct XrBodyJointsLocateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace baseSpace;
    XrTime time;
} XrBodyJointsLocateInfoQV;
/* The caller sets type, next, jointCount and the jointLocations pointer, and the runtime fills the
   rest. Check isActive before reading joints, then the locationFlags of the single joints, because
   the body can be tracked while some joints are not. */
typedef struct XrBodyJointLocationsQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 isActive;
    float confidence;
    uint32_t jointCount;
    XrBodyJointLocationQV* jointLocations;
    /* A counter to compare with the value from the previous locate call. When it differs, the
       skeleton read earlier through xrGetBodySkeletonQV is out of date and should be fetched
       again. Comparing for inequality is enough and also holds if the counter wraps. */
    uint32_t skeletonChangedCount;
    XrTime time;
} XrBodyJointLocationsQV;
typedef XrResult(XRAPI_PTR* PFN_xrCreateBodyTrackerQV)(XrSession session, const XrBodyTrackerCreateInfoQV* createInfo,
                                                        XrBodyTrackerQV* bodyTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyBodyTrackerQV)(XrBodyTrackerQV bodyTracker);
typedef XrResult(XRAPI_PTR* PFN_xrLocateBodyJointsQV)(XrBodyTrackerQV bodyTracker, const XrBodyJointsLocateInfoQV* locateInfo,
                                                       XrBodyJointLocationsQV* locations);
typedef XrResult(XRAPI_PTR* PFN_xrGetBodySkeletonQV)(XrBodyTrackerQV bodyTracker, XrBodySkeletonQV* skeleton);

/* XR_QV_eye_tracking_social */
#define XR_QV_eye_tracking_social 1
#define XR_QV_eye_tracking_social_SPEC_VERSION 1
#define XR_QV_EYE_TRACKING_SOCIAL_EXTENSION_NAME "XR_QV_eye_tracking_social"
#define XR_TYPE_EYE_TRACKER_CREATE_INFO_QV TESSALY_XR_TYPE(1000202001)
#define XR_TYPE_EYE_GAZES_INFO_QV TESSALY_XR_TYPE(1000202002)
#define XR_TYPE_EYE_GAZES_QV TESSALY_XR_TYPE(1000202003)
#define XR_TYPE_SYSTEM_EYE_TRACKING_PROPERTIES_QV TESSALY_XR_TYPE(1000202004)
XR_DEFINE_HANDLE(XrEyeTrackerQV)
typedef enum XrEyePositionQV {
    /* These values index the gaze array of XrEyeGazesQV, and the count enumerant sets that array's
       length. Left and right must therefore stay 0 and 1. */
    XR_EYE_POSITION_LEFT_QV = 0,
    XR_EYE_POSITION_RIGHT_QV = 1,
    XR_EYE_POSITION_COUNT_QV = 2,
    XR_EYE_POSITION_MAX_ENUM_QV = 0x7FFFFFFF
} XrEyePositionQV;
/* Validity is given per eye, so one gaze may be usable while the other is not. Read gazePose only
   when isValid is set, then weigh it by gazeConfidence. */
typedef struct XrEyeGazeQV {
    XrBool32 isValid;
    XrPosef gazePose;
    float gazeConfidence;
} XrEyeGazeQV;
typedef struct XrEyeTrackerCreateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrEyeTrackerCreateInfoQV;
typedef struct XrEyeGazesInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace baseSpace;
    XrTime time;
} XrEyeGazesInfoQV;
typedef struct XrSystemEyeTrackingPropertiesQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsEyeTracking;
} XrSystemEyeTrackingPropertiesQV;
/* Both gazes are stored inline, so one call returns the pair for a single moment. Two 36-byte
   entries after the 16-byte header end at byte 88, where the 64-bit time fits without padding. Its
   time field reports a time for the returned data, next to the requested one in XrEyeGazesInfoQV. */
typedef struct XrEyeGazesQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrEyeGazeQV gaze[XR_EYE_POSITION_COUNT_QV];
    XrTime time;
} XrEyeGazesQV;
typedef XrResult(XRAPI_PTR* PFN_xrCreateEyeTrackerQV)(XrSession session, const XrEyeTrackerCreateInfoQV* createInfo,
                                                       XrEyeTrackerQV* eyeTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyEyeTrackerQV)(XrEyeTrackerQV eyeTracker);
typedef XrResult(XRAPI_PTR* PFN_xrGetEyeGazesQV)(XrEyeTrackerQV eyeTracker, const XrEyeGazesInfoQV* gazeInfo,
                                                  XrEyeGazesQV* eyeGazes);

/* XR_QV_face_tracking */
#define XR_QV_face_tracking 1
#define XR_QV_FACE_TRACKING_EXTENSION_NAME "XR_QV_face_tracking"
#define XR_TYPE_FACE_EXPRESSION_INFO_QV TESSALY_XR_TYPE(1000201002)
#define XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES_QV TESSALY_XR_TYPE(1000201004)
#define XR_TYPE_FACE_TRACKER_CREATE_INFO_QV TESSALY_XR_TYPE(1000201005)
#define XR_TYPE_FACE_EXPRESSION_WEIGHTS_QV TESSALY_XR_TYPE(1000201006)
/* Sizes the weights array of this extension. The newer face tracking extension has 70 expressions,
   so a buffer made for 63 weights is too short for it by 7 floats. */
#define XR_FACE_EXPRESSION_COUNT_QV 63
#define XR_FACE_CONFIDENCE_COUNT_QV 2
XR_DEFINE_HANDLE(XrFaceTrackerQV)
typedef enum XrFaceExpressionSetQV {
    XR_FACE_EXPRESSION_SET_DEFAULT_QV = 0,
    XR_FACE_EXPRESSION_SET_MAX_ENUM_QV = 0x7FFFFFFF
} XrFaceExpressionSetQV;
typedef enum XrFaceConfidenceQV {
    /* Indices into the confidences array, whose length is XR_FACE_CONFIDENCE_COUNT_QV. Confidence
       is reported for two face regions and not for single expressions. */
    XR_FACE_CONFIDENCE_LOWER_FACE_QV = 0,
    XR_FACE_CONFIDENCE_UPPER_FACE_QV = 1,
    XR_FACE_CONFIDENCE_MAX_ENUM_QV = 0x7FFFFFFF
} XrFaceConfidenceQV;
typedef struct XrSystemFaceTrackingPropertiesQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsFaceTracking;
} XrSystemFaceTrackingPropertiesQV;
typedef struct XrFaceTrackerCreateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrFaceExpressionSetQV faceExpressionSet;
} XrFaceTrackerCreateInfoQV;
typedef struct XrFaceExpressionInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrTime time;
} XrFaceExpressionInfoQV;
typedef struct XrFaceExpressionStatusQV {
    XrBool32 isValid;
    XrBool32 isEyeFollowingBlendshapesValid;
} XrFaceExpressionStatusQV;
/* Both counts are input and state how many floats the caller has provided behind the pointers. No
   count comes back, so the caller must use the two constants above and not try the two-call
   pattern. The eye-following validity in status is separate, so the remaining weights may be valid
   when those shapes are not. */
typedef struct XrFaceExpressionWeightsQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t weightCount;
    float* weights;
    uint32_t confidenceCount;
    float* confidences;
    XrFaceExpressionStatusQV status;
    XrTime time;
} XrFaceExpressionWeightsQV;
typedef XrResult(XRAPI_PTR* PFN_xrCreateFaceTrackerQV)(XrSession session, const XrFaceTrackerCreateInfoQV* createInfo,
                                                        XrFaceTrackerQV* faceTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyFaceTrackerQV)(XrFaceTrackerQV faceTracker);
typedef XrResult(XRAPI_PTR* PFN_xrGetFaceExpressionWeightsQV)(XrFaceTrackerQV faceTracker,
                                                               const XrFaceExpressionInfoQV* expressionInfo,
                                                               XrFaceExpressionWeightsQV* expressionWeights);

/* XR_QV_face_tracking2 */
#define XR_QV_face_tracking2 1
#define XR_QV_FACE_TRACKING2_EXTENSION_NAME "XR_QV_face_tracking2"
#define XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES2_QV TESSALY_XR_TYPE(1000287013)
#define XR_TYPE_FACE_TRACKER_CREATE_INFO2_QV TESSALY_XR_TYPE(1000287014)
#define XR_TYPE_FACE_EXPRESSION_INFO2_QV TESSALY_XR_TYPE(1000287015)
#define XR_TYPE_FACE_EXPRESSION_WEIGHTS2_QV TESSALY_XR_TYPE(1000287016)
#define XR_FACE_EXPRESSION2_COUNT_QV 70
#define XR_FACE_CONFIDENCE2_COUNT_QV 2
/* A separate handle type from XrFaceTrackerQV, so a tracker made by one extension cannot be passed
   to the functions of the other. Both can be declared side by side because names, type numbers and
   structures do not overlap. */
XR_DEFINE_HANDLE(XrFaceTracker2QV)
typedef enum XrFaceExpressionSet2QV {
    XR_FACE_EXPRESSION_SET2_DEFAULT_QV = 0,
    XR_FACE_EXPRESSION_SET2_MAX_ENUM_QV = 0x7FFFFFFF
} XrFaceExpressionSet2QV;
/* Used in both directions: the application lists the sources it accepts when it creates the
   tracker, and the weights structure reports which one produced the data. VISUAL is 0, so a
   zero-filled dataSource looks like a real answer; check isValid first. */
typedef enum XrFaceTrackingDataSource2QV {
    XR_FACE_TRACKING_DATA_SOURCE2_VISUAL_QV = 0,
    XR_FACE_TRACKING_DATA_SOURCE2_AUDIO_QV = 1,
    XR_FACE_TRACKING_DATA_SOURCE_2QV_MAX_ENUM_QV = 0x7FFFFFFF
} XrFaceTrackingDataSource2QV;
typedef struct XrSystemFaceTrackingProperties2QV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsVisualFaceTracking;
    XrBool32 supportsAudioFaceTracking;
} XrSystemFaceTrackingProperties2QV;
/* The source list is a count plus a caller-owned array. The pointer is not const although the
   structure is input, but an implementation should treat the array as read-only. Compare the
   listed sources with the two support flags of XrSystemFaceTrackingProperties2QV before creating
   the tracker. */
typedef struct XrFaceTrackerCreateInfo2QV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrFaceExpressionSet2QV faceExpressionSet;
    uint32_t requestedDataSourceCount;
    XrFaceTrackingDataSource2QV* requestedDataSources;
} XrFaceTrackerCreateInfo2QV;
typedef struct XrFaceExpressionInfo2QV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrTime time;
} XrFaceExpressionInfo2QV;
/* Not interchangeable with XrFaceExpressionWeightsQV. The two flags sit at the same place as the
   older nested status, but dataSource follows them and moves time from byte 56 to byte 64, so
   casting one structure to the other would read a wrong time. */
typedef struct XrFaceExpressionWeights2QV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t weightCount;
    float* weights;
    uint32_t confidenceCount;
    float* confidences;
    XrBool32 isValid;
    XrBool32 isEyeFollowingBlendshapesValid;
    XrFaceTrackingDataSource2QV dataSource;
    XrTime time;
} XrFaceExpressionWeights2QV;
typedef XrResult(XRAPI_PTR* PFN_xrCreateFaceTracker2QV)(XrSession session, const XrFaceTrackerCreateInfo2QV* createInfo,
                                                         XrFaceTracker2QV* faceTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyFaceTracker2QV)(XrFaceTracker2QV faceTracker);
typedef XrResult(XRAPI_PTR* PFN_xrGetFaceExpressionWeights2QV)(XrFaceTracker2QV faceTracker,
                                                                const XrFaceExpressionInfo2QV* expressionInfo,
                                                                XrFaceExpressionWeights2QV* expressionWeights);

/* XR_QV_passthrough (with XR_QV_passthrough_keyboard_hands) */
#define XR_QV_passthrough 1
#define XR_QV_passthrough_SPEC_VERSION 4
#define XR_QV_PASSTHROUGH_EXTENSION_NAME "XR_QV_passthrough"
#define XR_QV_passthrough_keyboard_hands 1
#define XR_QV_PASSTHROUGH_KEYBOARD_HANDS_EXTENSION_NAME "XR_QV_passthrough_keyboard_hands"
#define XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_QV TESSALY_XR_TYPE(1000118000)
#define XR_TYPE_PASSTHROUGH_CREATE_INFO_QV TESSALY_XR_TYPE(1000118001)
#define XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV TESSALY_XR_TYPE(1000118002)
#define XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV TESSALY_XR_TYPE(1000118003)
#define XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV TESSALY_XR_TYPE(1000118004)
#define XR_TYPE_GEOMETRY_INSTANCE_TRANSFORM_QV TESSALY_XR_TYPE(1000118005)
#define XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES2_QV TESSALY_XR_TYPE(1000118006)
#define XR_TYPE_PASSTHROUGH_STYLE_QV TESSALY_XR_TYPE(1000118020)
#define XR_TYPE_PASSTHROUGH_COLOR_MAP_MONO_TO_RGBA_QV TESSALY_XR_TYPE(1000118021)
#define XR_TYPE_PASSTHROUGH_COLOR_MAP_MONO_TO_MONO_QV TESSALY_XR_TYPE(1000118022)
#define XR_TYPE_PASSTHROUGH_BRIGHTNESS_CONTRAST_SATURATION_QV TESSALY_XR_TYPE(1000118023)
#define XR_TYPE_EVENT_DATA_PASSTHROUGH_STATE_CHANGED_QV TESSALY_XR_TYPE(1000118030)
/* Comes from the number block of the keyboard-hands extension and not from the passthrough block
   around it. The same number also appears as a layer purpose below; that is harmless because
   structure types and purposes are different enumerations. */
#define XR_TYPE_PASSTHROUGH_KEYBOARD_HANDS_INTENSITY_QV TESSALY_XR_TYPE(1000203002)
#define XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV TESSALY_XR_RESULT(-1000118000)
#define XR_ERROR_FEATURE_ALREADY_CREATED_PASSTHROUGH_QV TESSALY_XR_RESULT(-1000118001)
#define XR_ERROR_FEATURE_REQUIRED_PASSTHROUGH_QV TESSALY_XR_RESULT(-1000118002)
#define XR_ERROR_NOT_PERMITTED_PASSTHROUGH_QV TESSALY_XR_RESULT(-1000118003)
#define XR_ERROR_INSUFFICIENT_RESOURCES_PASSTHROUGH_QV TESSALY_XR_RESULT(-1000118004)
#define XR_ERROR_UNKNOWN_PASSTHROUGH_QV TESSALY_XR_RESULT(-1000118050)
/* Gives one table entry for each value of an 8-bit monochrome pixel, so a uint8_t can index the
   tables without a range check. */
#define XR_PASSTHROUGH_COLOR_MAP_MONO_SIZE_QV 256
/* Handles form a chain here. A passthrough feature is created first, a layer is created from it,
   and a geometry instance from a layer together with a mesh. A user of these objects has to keep
   the earlier ones alive, and destroying them in the reverse order keeps references valid. */
XR_DEFINE_HANDLE(XrPassthroughQV)
XR_DEFINE_HANDLE(XrPassthroughLayerQV)
XR_DEFINE_HANDLE(XrGeometryInstanceQV)
typedef XrFlags64 XrPassthroughFlagsQV;
/* One flag type serves both the feature and the layer create structures. Without this bit a new
   object starts out not running and needs the start call for the feature or the resume call for
   the layer. */
static const XrPassthroughFlagsQV XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV = 0x00000001;
static const XrPassthroughFlagsQV XR_PASSTHROUGH_LAYER_DEPTH_BIT_QV = 0x00000002;
typedef XrFlags64 XrPassthroughStateChangedFlagsQV;
/* Sent as flags and not as an enumeration, so one event can report more than one condition.
   Restored has its own bit, 0x8, and does not consist of clearing the recoverable error bit in a
   later event. */
static const XrPassthroughStateChangedFlagsQV XR_PASSTHROUGH_STATE_CHANGED_REINIT_REQUIRED_BIT_QV = 0x00000001;
static const XrPassthroughStateChangedFlagsQV XR_PASSTHROUGH_STATE_CHANGED_NON_RECOVERABLE_ERROR_BIT_QV = 0x00000002;
static const XrPassthroughStateChangedFlagsQV XR_PASSTHROUGH_STATE_CHANGED_RECOVERABLE_ERROR_BIT_QV = 0x00000004;
static const XrPassthroughStateChangedFlagsQV XR_PASSTHROUGH_STATE_CHANGED_RESTORED_ERROR_BIT_QV = 0x00000008;
typedef XrFlags64 XrPassthroughCapabilityFlagsQV;
/* Capabilities are finer than the single supportsPassthrough flag of the first property structure.
   A value of 0x3 would mean passthrough with colour but without layer depth, something a yes-or-no
   field cannot express. */
static const XrPassthroughCapabilityFlagsQV XR_PASSTHROUGH_CAPABILITY_BIT_QV = 0x00000001;
static const XrPassthroughCapabilityFlagsQV XR_PASSTHROUGH_CAPABILITY_COLOR_BIT_QV = 0x00000002;
static const XrPassthroughCapabilityFlagsQV XR_PASSTHROUGH_CAPABILITY_LAYER_DEPTH_BIT_QV = 0x00000004;
typedef enum XrPassthroughLayerPurposeQV {
    XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV = 0,
    XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV = 1,
    /* The two keyboard purposes come from the keyboard-hands extension, and their values are far
       from 0 and 1. Validate a purpose with a switch, because a test such as purpose <= 1 rejects
       them and a lookup table cannot hold them. */
    XR_PASSTHROUGH_LAYER_PURPOSE_TRACKED_KEYBOARD_HANDS_QV = 1000203001,
    XR_PASSTHROUGH_LAYER_PURPOSE_TRACKED_KEYBOARD_MASKED_HANDS_QV = 1000203002,
    XR_PASSTHROUGH_LAYER_PURPOSE_MAX_ENUM_QV = 0x7FFFFFFF
} XrPassthroughLayerPurposeQV;
typedef struct XrSystemPassthroughPropertiesQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrBool32 supportsPassthrough;
} XrSystemPassthroughPropertiesQV;
typedef struct XrSystemPassthroughProperties2QV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughCapabilityFlagsQV capabilities;
} XrSystemPassthroughProperties2QV;
typedef struct XrPassthroughCreateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughFlagsQV flags;
} XrPassthroughCreateInfoQV;
/* The passthrough handle ties the new layer to its feature, and purpose decides what the layer
   covers. No later call takes a purpose, so changing it means creating another layer. */
typedef struct XrPassthroughLayerCreateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughQV passthrough;
    XrPassthroughFlagsQV flags;
    XrPassthroughLayerPurposeQV purpose;
} XrPassthroughLayerCreateInfoQV;
/* The first four fields lie where XrCompositionLayerBaseHeader has type, next, layerFlags and
   space. A frame can therefore list this among its ordinary layers and the compositor can read the
   common part first. The layerHandle at byte 32 is the passthrough layer to show, which must
   outlive the frame's submission. */
typedef struct XrCompositionLayerPassthroughQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrCompositionLayerFlags flags;
    XrSpace space;
    XrPassthroughLayerQV layerHandle;
} XrCompositionLayerPassthroughQV;
/* Declared ahead of the triangle mesh section because the geometry instance structure just below
   has a member of this type. Moving it down to its own extension would leave that member
   undeclared. */
XR_DEFINE_HANDLE(XrTriangleMeshQV)
typedef struct XrGeometryInstanceCreateInfoQV {
    /* An instance joins a layer with a mesh, so both handles must exist before it is created. The
       pose is relative to baseSpace, and the mesh vertices are scaled by scale before the pose
       places them. */
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughLayerQV layer;
    XrTriangleMeshQV mesh;
    XrSpace baseSpace;
    XrPosef pose;
    XrVector3f scale;
} XrGeometryInstanceCreateInfoQV;
/* Replaces placement after creation without rebuilding the instance. Unlike the create structure
   it has a time, because baseSpace may move and its relation to the world has to be taken at a
   definite moment. */
typedef struct XrGeometryInstanceTransformQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace baseSpace;
    XrTime time;
    XrPosef pose;
    XrVector3f scale;
} XrGeometryInstanceTransformQV;
/* The fixed part of a layer's look. Further style effects have no entry point of their own here,
   so a colour map or brightness structure reaches the runtime as a link in a next chain. */
typedef struct XrPassthroughStyleQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    float textureOpacityFactor;
    XrColor4f edgeColor;
} XrPassthroughStyleQV;
/* The table is stored by value: 256 colours of 16 bytes plus the header come to 4112 bytes. Pass
   it by pointer and avoid copies on small stacks. Pixel value v selects textureColorMap[v]. */
typedef struct XrPassthroughColorMapMonoToRgbaQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrColor4f textureColorMap[XR_PASSTHROUGH_COLOR_MAP_MONO_SIZE_QV];
} XrPassthroughColorMapMonoToRgbaQV;
/* The one-byte version of the table takes 272 bytes with its header. A zero-filled table maps the
   whole range to 0, so leaving the brightness unchanged needs an explicit identity table with
   entry v equal to v. */
typedef struct XrPassthroughColorMapMonoToMonoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint8_t textureColorMap[XR_PASSTHROUGH_COLOR_MAP_MONO_SIZE_QV];
} XrPassthroughColorMapMonoToMonoQV;
typedef struct XrPassthroughBrightnessContrastSaturationQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    float brightness;
    float contrast;
    float saturation;
} XrPassthroughBrightnessContrastSaturationQV;
/* Names neither a feature nor a layer handle, so a receiver has to apply the flags to the
   passthrough state it keeps itself. */
typedef struct XrEventDataPassthroughStateChangedQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughStateChangedFlagsQV flags;
} XrEventDataPassthroughStateChangedQV;
typedef struct XrPassthroughKeyboardHandsIntensityQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    float leftHandIntensity;
    float rightHandIntensity;
} XrPassthroughKeyboardHandsIntensityQV;
typedef XrResult(XRAPI_PTR* PFN_xrCreatePassthroughQV)(XrSession session, const XrPassthroughCreateInfoQV* createInfo,
                                                        XrPassthroughQV* outPassthrough);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyPassthroughQV)(XrPassthroughQV passthrough);
/* Start and pause act on the whole feature, while the layer functions below pause and resume one
   layer. A layer's own state is separate, so an application that wants to see a layer needs both
   to be running. */
typedef XrResult(XRAPI_PTR* PFN_xrPassthroughStartQV)(XrPassthroughQV passthrough);
typedef XrResult(XRAPI_PTR* PFN_xrPassthroughPauseQV)(XrPassthroughQV passthrough);
typedef XrResult(XRAPI_PTR* PFN_xrCreatePassthroughLayerQV)(XrSession session, const XrPassthroughLayerCreateInfoQV* createInfo,
                                                             XrPassthroughLayerQV* outLayer);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyPassthroughLayerQV)(XrPassthroughLayerQV layer);
typedef XrResult(XRAPI_PTR* PFN_xrPassthroughLayerPauseQV)(XrPassthroughLayerQV layer);
typedef XrResult(XRAPI_PTR* PFN_xrPassthroughLayerResumeQV)(XrPassthroughLayerQV layer);
typedef XrResult(XRAPI_PTR* PFN_xrPassthroughLayerSetStyleQV)(XrPassthroughLayerQV layer, const XrPassthroughStyleQV* style);
typedef XrResult(XRAPI_PTR* PFN_xrCreateGeometryInstanceQV)(XrSession session, const XrGeometryInstanceCreateInfoQV* createInfo,
                                                             XrGeometryInstanceQV* outGeometryInstance);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyGeometryInstanceQV)(XrGeometryInstanceQV instance);
typedef XrResult(XRAPI_PTR* PFN_xrGeometryInstanceSetTransformQV)(XrGeometryInstanceQV instance,
                                                                   const XrGeometryInstanceTransformQV* transformation);
typedef XrResult(XRAPI_PTR* PFN_xrPassthroughLayerSetKeyboardHandsIntensityQV)(
    XrPassthroughLayerQV layer, const XrPassthroughKeyboardHandsIntensityQV* intensity);

/* XR_QV_triangle_mesh */
#define XR_QV_triangle_mesh 1
#define XR_QV_triangle_mesh_SPEC_VERSION 2
#define XR_QV_TRIANGLE_MESH_EXTENSION_NAME "XR_QV_triangle_mesh"
#define XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV TESSALY_XR_TYPE(1000117001)
typedef XrFlags64 XrTriangleMeshFlagsQV;
/* Set this at creation if the mesh is to be changed later. The begin and end update calls below
   are meant for meshes that have it. */
static const XrTriangleMeshFlagsQV XR_TRIANGLE_MESH_MUTABLE_BIT_QV = 0x00000001;
typedef enum XrWindingOrderQV {
    XR_WINDING_ORDER_UNKNOWN_QV = 0,
    XR_WINDING_ORDER_CW_QV = 1,
    XR_WINDING_ORDER_CCW_QV = 2,
    XR_WINDING_ORDER_MAX_ENUM_QV = 0x7FFFFFFF
} XrWindingOrderQV;
/* The buffers are plain pointers with counts, and the index count is implied: indexBuffer holds
   three entries per triangle. A cube with triangleCount 12 needs 36 indices, each below
   vertexCount. */
typedef struct XrTriangleMeshCreateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrTriangleMeshFlagsQV flags;
    XrWindingOrderQV windingOrder;
    uint32_t vertexCount;
    const XrVector3f* vertexBuffer;
    uint32_t triangleCount;
    const uint32_t* indexBuffer;
} XrTriangleMeshCreateInfoQV;
typedef XrResult(XRAPI_PTR* PFN_xrCreateTriangleMeshQV)(XrSession session, const XrTriangleMeshCreateInfoQV* createInfo,
                                                         XrTriangleMeshQV* outTriangleMesh);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyTriangleMeshQV)(XrTriangleMeshQV mesh);
/* Returns an address through a pointer to a pointer: the memory belongs to the mesh and the caller
   must not free it. Writes belong between the begin and end update calls, so that a half-written
   mesh is not taken for a finished one. */
typedef XrResult(XRAPI_PTR* PFN_xrTriangleMeshGetVertexBufferQV)(XrTriangleMeshQV mesh, XrVector3f** outVertexBuffer);
typedef XrResult(XRAPI_PTR* PFN_xrTriangleMeshGetIndexBufferQV)(XrTriangleMeshQV mesh, uint32_t** outIndexBuffer);
typedef XrResult(XRAPI_PTR* PFN_xrTriangleMeshBeginUpdateQV)(XrTriangleMeshQV mesh);
/* Takes the new counts at the end of the update, after the buffers have been written. The mesh can
   thus shrink or use less of its buffers than before; the numbers passed here describe what is
   valid afterwards. */
typedef XrResult(XRAPI_PTR* PFN_xrTriangleMeshEndUpdateQV)(XrTriangleMeshQV mesh, uint32_t vertexCount,
                                                            uint32_t triangleCount);
/* Starts a change of vertices alone and reports how many there are. The matching end call takes no
   counts, so this path keeps the topology and size, whereas the full update above can change both. */
typedef XrResult(XRAPI_PTR* PFN_xrTriangleMeshBeginVertexBufferUpdateQV)(XrTriangleMeshQV mesh, uint32_t* outVertexCount);
typedef XrResult(XRAPI_PTR* PFN_xrTriangleMeshEndVertexBufferUpdateQV)(XrTriangleMeshQV mesh);

/* XR_QV_render_model */
#define XR_QV_render_model 1
#define XR_QV_render_model_SPEC_VERSION 4
#define XR_QV_RENDER_MODEL_EXTENSION_NAME "XR_QV_render_model"
#define XR_TYPE_RENDER_MODEL_PATH_INFO_QV TESSALY_XR_TYPE(1000119000)
#define XR_TYPE_RENDER_MODEL_PROPERTIES_QV TESSALY_XR_TYPE(1000119001)
#define XR_TYPE_RENDER_MODEL_BUFFER_QV TESSALY_XR_TYPE(1000119002)
#define XR_TYPE_RENDER_MODEL_LOAD_INFO_QV TESSALY_XR_TYPE(1000119003)
#define XR_TYPE_SYSTEM_RENDER_MODEL_PROPERTIES_QV TESSALY_XR_TYPE(1000119004)
#define XR_TYPE_RENDER_MODEL_CAPABILITIES_REQUEST_QV TESSALY_XR_TYPE(1000119005)
#define XR_ERROR_RENDER_MODEL_KEY_INVALID_QV TESSALY_XR_RESULT(-1000119000)
/* Positive, so XR_SUCCEEDED accepts it even though no model is available. Callers have to compare
   with XR_SUCCESS or with this constant before they use the returned properties. */
#define XR_RENDER_MODEL_UNAVAILABLE_QV TESSALY_XR_RESULT(1000119020)
/* Marks the absence of a key. A loader should reject it before looking anything up, and a client
   should skip a model whose properties hold it. */
#define XR_NULL_RENDER_MODEL_KEY_QV 0
#define XR_MAX_RENDER_MODEL_NAME_SIZE_QV 64
/* An atom is a plain uint64_t and not a handle, so there is no destroy call for it. It also means
   the compiler accepts another integer or an XrPath by mistake. */
XR_DEFINE_ATOM(XrRenderModelKeyQV)
typedef XrFlags64 XrRenderModelFlagsQV;
static const XrRenderModelFlagsQV XR_RENDER_MODEL_SUPPORTS_GLTF_2_0_SUBSET_1_BIT_QV = 0x00000001;
static const XrRenderModelFlagsQV XR_RENDER_MODEL_SUPPORTS_GLTF_2_0_SUBSET_2_BIT_QV = 0x00000002;
/* Only the path is returned by the enumeration. It leads to the properties call, whose modelKey is
   then given to the load call. The array elements have type and next, so the caller must set type
   in every element before the second enumeration call. */
typedef struct XrRenderModelPathInfoQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrPath path;
} XrRenderModelPathInfoQV;
/* modelName is an inline array of 64 characters that starts at byte 20, right after vendorId. Four
   bytes of padding then bring the 64-bit modelKey to byte 88. A longer name has to be cut so that
   it still ends in a terminator inside the array. */
typedef struct XrRenderModelPropertiesQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t vendorId;
    char modelName[XR_MAX_RENDER_MODEL_NAME_SIZE_QV];
    XrRenderModelKeyQV modelKey;
    uint32_t modelVersion;
    XrRenderModelFlagsQV flags;
} XrRenderModelPropertiesQV;
/* Uses the two-call pattern for the model's bytes: first with bufferCapacityInput 0 to learn the
   size, then with a buffer of that size. The same modelKey has to be used in both calls, since the
   size belongs to that model. */
typedef struct XrRenderModelBufferQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t bufferCapacityInput;
    uint32_t bufferCountOutput;
    uint8_t* buffer;
} XrRenderModelBufferQV;
typedef struct XrRenderModelLoadInfoQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrRenderModelKeyQV modelKey;
} XrRenderModelLoadInfoQV;
typedef struct XrSystemRenderModelPropertiesQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsRenderModelLoading;
} XrSystemRenderModelPropertiesQV;
typedef struct XrRenderModelCapabilitiesRequestQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrRenderModelFlagsQV flags;
} XrRenderModelCapabilitiesRequestQV;
typedef XrResult(XRAPI_PTR* PFN_xrEnumerateRenderModelPathsQV)(XrSession session, uint32_t pathCapacityInput,
                                                                uint32_t* pathCountOutput, XrRenderModelPathInfoQV* paths);
typedef XrResult(XRAPI_PTR* PFN_xrGetRenderModelPropertiesQV)(XrSession session, XrPath path,
                                                               XrRenderModelPropertiesQV* properties);
typedef XrResult(XRAPI_PTR* PFN_xrLoadRenderModelQV)(XrSession session, const XrRenderModelLoadInfoQV* info,
                                                      XrRenderModelBufferQV* buffer);

/* XR_QV_space_warp */
#define XR_QV_space_warp 1
#define XR_QV_space_warp_SPEC_VERSION 2
#define XR_QV_SPACE_WARP_EXTENSION_NAME "XR_QV_space_warp"
#define XR_TYPE_COMPOSITION_LAYER_SPACE_WARP_INFO_QV TESSALY_XR_TYPE(1000171000)
#define XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_QV TESSALY_XR_TYPE(1000171001)
typedef XrFlags64 XrCompositionLayerSpaceWarpInfoFlagsQV;
static const XrCompositionLayerSpaceWarpInfoFlagsQV XR_COMPOSITION_LAYER_SPACE_WARP_INFO_FRAME_SKIP_BIT_QV = 0x00000001;
/* No function here takes this structure, so it arrives in the chain of a submitted layer or view.
   It brings two images, motion vectors and depth, each as its own swapchain region, so they may
   differ in size from the colour image. Both swapchains must have released images at submission. */
typedef struct XrCompositionLayerSpaceWarpInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrCompositionLayerSpaceWarpInfoFlagsQV layerFlags;
    XrSwapchainSubImage motionVectorSubImage;
    XrPosef appSpaceDeltaPose;
    XrSwapchainSubImage depthSubImage;
    /* minDepth and maxDepth give the range of values stored in the depth image, while nearZ and
       farZ are the distances these ends stand for. Both pairs are needed to turn a stored depth
       back into a distance; the XR_KHR_composition_layer_depth structure has the same four fields. */
    float minDepth;
    float maxDepth;
    float nearZ;
    float farZ;
} XrCompositionLayerSpaceWarpInfoQV;
/* A recommendation to read before the motion vector swapchain is created, because a swapchain's
   size is fixed at creation. */
typedef struct XrSystemSpaceWarpPropertiesQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t recommendedMotionVectorImageRectWidth;
    uint32_t recommendedMotionVectorImageRectHeight;
} XrSystemSpaceWarpPropertiesQV;

/* XR_QV_haptic_pcm */
#define XR_QV_haptic_pcm 1
#define XR_QV_HAPTIC_PCM_EXTENSION_NAME "XR_QV_haptic_pcm"
#define XR_TYPE_HAPTIC_PCM_VIBRATION_QV TESSALY_XR_TYPE(1000209001)
#define XR_TYPE_DEVICE_PCM_SAMPLE_RATE_STATE_QV TESSALY_XR_TYPE(1000209002)
/* Starts with type and next like XrHapticBaseHeader, so it can be passed to the core
   xrApplyHapticFeedback as that header. The samples are floats in caller memory, and sampleRate
   says how fast to play them. */
typedef struct XrHapticPcmVibrationQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t bufferSize;
    const float* buffer;
    float sampleRate;
    XrBool32 append;
    /* A result inside an input structure: the structure is const but this pointer's target is
       written. It lets a caller who streams a long effect learn how many samples were taken and
       continue from there with append set. */
    uint32_t* samplesConsumed;
} XrHapticPcmVibrationQV;
typedef struct XrDevicePcmSampleRateStateQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    float sampleRate;
} XrDevicePcmSampleRateStateQV;
/* The same structure under a second name, so the type value is the one constant defined for the
   state structure. Code may use either name without conversion. */
typedef XrDevicePcmSampleRateStateQV XrDevicePcmSampleRateGetInfoQV;
/* Takes an action description because the rate belongs to the device behind an action, and two
   controllers may differ. Query it first and resample to the returned rate before submitting
   samples. */
typedef XrResult(XRAPI_PTR* PFN_xrGetDeviceSampleRateQV)(XrSession session, const XrHapticActionInfo* hapticActionInfo,
                                                          XrDevicePcmSampleRateGetInfoQV* deviceSampleRate);

/* XR_QV_palmo_controller_pro: an interaction profile, no structures. */
#define XR_QV_palmo_controller_pro 1
#define XR_QV_palmo_controller_pro_SPEC_VERSION 1
#define XR_QV_PALMO_CONTROLLER_PRO_EXTENSION_NAME "XR_QV_palmo_controller_pro"

/* XR_QV_spatial_entity and its family: the basics the object model names. */
#define XR_QV_spatial_entity 1
#define XR_QV_SPATIAL_ENTITY_EXTENSION_NAME "XR_QV_spatial_entity"
#define XR_QV_spatial_entity_query 1
#define XR_QV_spatial_entity_query_SPEC_VERSION 1
#define XR_QV_SPATIAL_ENTITY_QUERY_EXTENSION_NAME "XR_QV_spatial_entity_query"
#define XR_QV_spatial_entity_storage 1
#define XR_QV_spatial_entity_storage_SPEC_VERSION 1
#define XR_QV_SPATIAL_ENTITY_STORAGE_EXTENSION_NAME "XR_QV_spatial_entity_storage"
#define XR_QV_spatial_entity_storage_batch 1
#define XR_QV_spatial_entity_storage_batch_SPEC_VERSION 1
#define XR_QV_SPATIAL_ENTITY_STORAGE_BATCH_EXTENSION_NAME "XR_QV_spatial_entity_storage_batch"
#define XR_QV_spatial_entity_sharing 1
#define XR_QV_SPATIAL_ENTITY_SHARING_EXTENSION_NAME "XR_QV_spatial_entity_sharing"
#define XR_QV_spatial_entity_user 1
#define XR_QV_SPATIAL_ENTITY_USER_EXTENSION_NAME "XR_QV_spatial_entity_user"
#define XR_QV_spatial_entity_container 1
#define XR_QV_SPATIAL_ENTITY_CONTAINER_EXTENSION_NAME "XR_QV_spatial_entity_container"
#define XR_QV_scene 1
#define XR_QV_SCENE_EXTENSION_NAME "XR_QV_scene"
#define XR_QV_scene_capture 1
#define XR_QV_SCENE_CAPTURE_EXTENSION_NAME "XR_QV_scene_capture"
#define XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV TESSALY_XR_RESULT(-1000113000)
#define XR_ERROR_SPACE_COMPONENT_NOT_ENABLED_QV TESSALY_XR_RESULT(-1000113001)
#define XR_ERROR_SPACE_COMPONENT_STATUS_PENDING_QV TESSALY_XR_RESULT(-1000113002)
#define XR_ERROR_SPACE_COMPONENT_STATUS_ALREADY_SET_QV TESSALY_XR_RESULT(-1000113003)
/* Numbered in the block of the sharing extension, unlike the four component errors above it. Code
   that classifies errors by number range must not expect it among the 1000113 results. */
#define XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV TESSALY_XR_RESULT(-1000169004)
typedef enum XrSpaceComponentTypeQV {
    XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV = 0,
    XR_SPACE_COMPONENT_TYPE_STORABLE_QV = 1,
    XR_SPACE_COMPONENT_TYPE_SHARABLE_QV = 2,
    XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV = 3,
    XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV = 4,
    XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV = 5,
    XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV = 6,
    XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV = 7,
    /* The core component types run from 0 to 7, and the ones added by other extensions have
       registry-sized values. They cannot serve as bit positions or array indices: a shift by
       1000269000 is undefined. Map them to small numbers first if a set has to be stored as a
       mask. */
    XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA = 1000269000,
    XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA = 1000288007,
    XR_SPACE_COMPONENT_TYPE_MAX_ENUM_QV = 0x7FFFFFFF
} XrSpaceComponentTypeQV;
typedef enum XrSpaceStorageLocationQV {
    /* Zero is invalid on purpose of the numbering, so a structure cleared to zero names no storage
       location and can be rejected. A caller has to choose LOCAL or CLOUD explicitly. */
    XR_SPACE_STORAGE_LOCATION_INVALID_QV = 0,
    XR_SPACE_STORAGE_LOCATION_LOCAL_QV = 1,
    XR_SPACE_STORAGE_LOCATION_CLOUD_QV = 2,
    XR_SPACE_STORAGE_LOCATION_MAX_ENUM_QV = 0x7FFFFFFF
} XrSpaceStorageLocationQV;
typedef struct XrOffset3DfQV {
    float x;
    float y;
    float z;
} XrOffset3DfQV;
typedef struct XrExtent3DfQV {
    float width;
    float height;
    float depth;
} XrExtent3DfQV;
/* A box given by one corner and its size. With offset (-1, 0, -1) and extent (2, 3, 2) it reaches
   from -1 to 1 in x, 0 to 3 in y and -1 to 1 in z. The extent is a full size and not a half size. */
typedef struct XrRect3DfQV {
    XrOffset3DfQV offset;
    XrExtent3DfQV extent;
} XrRect3DfQV;

/* XR_QV_spatial_entity_user */
#define XR_TYPE_SPACE_USER_CREATE_INFO_QV TESSALY_XR_TYPE(1000241001)
XR_DEFINE_HANDLE(XrSpaceUserQV)
typedef uint64_t XrSpaceUserIdQV;
/* Wraps a numeric user id in a handle. Sharing takes these handles and not the raw ids, so create
   one per recipient first and destroy it when sharing no longer needs it. xrGetSpaceUserIdQV leads
   back from the handle to the id. */
typedef struct XrSpaceUserCreateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpaceUserIdQV userId;
} XrSpaceUserCreateInfoQV;
typedef XrResult(XRAPI_PTR* PFN_xrCreateSpaceUserQV)(XrSession session, const XrSpaceUserCreateInfoQV* info,
                                                      XrSpaceUserQV* user);
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceUserIdQV)(XrSpaceUserQV user, XrSpaceUserIdQV* userId);
typedef XrResult(XRAPI_PTR* PFN_xrDestroySpaceUserQV)(XrSpaceUserQV user);

/* XR_QV_keyboard_tracking and XR_QV_foveation: names only until their layers land. */
#define XR_QV_keyboard_tracking 1
#define XR_QV_KEYBOARD_TRACKING_EXTENSION_NAME "XR_QV_keyboard_tracking"
#define XR_QV_foveation 1
#define XR_QV_FOVEATION_EXTENSION_NAME "XR_QV_foveation"

/* ===========================================================================
 * XR_VEXA_* extensions
 * ========================================================================= */

/* XR_VEXA_headset_id */
#define XR_VEXA_headset_id 1
#define XR_VEXA_headset_id_SPEC_VERSION 2
#define XR_VEXA_HEADSET_ID_EXTENSION_NAME "XR_VEXA_headset_id"
#define XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA TESSALY_XR_TYPE(1000245000)
typedef struct XrSystemHeadsetIdPropertiesVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    /* Starts at byte 16, directly after the next pointer, which a static check below confirms. The
       16 bytes are copied as they are and have no byte order to convert. */
    XrUuidEXT id;
} XrSystemHeadsetIdPropertiesVEXA;

/* XR_VEXA_body_tracking_full_body */
#define XR_VEXA_body_tracking_full_body 1
#define XR_VEXA_BODY_TRACKING_FULL_BODY_EXTENSION_NAME "XR_VEXA_body_tracking_full_body"
#define XR_TYPE_SYSTEM_PROPERTIES_BODY_TRACKING_FULL_BODY_VEXA TESSALY_XR_TYPE(1000274000)
#define XR_FULL_BODY_JOINT_COUNT_VEXA 84
typedef struct XrSystemPropertiesBodyTrackingFullBodyVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsFullBodyTracking;
} XrSystemPropertiesBodyTrackingFullBodyVEXA;

/* XR_VEXA_body_tracking_fidelity */
#define XR_VEXA_body_tracking_fidelity 1
#define XR_VEXA_BODY_TRACKING_FIDELITY_EXTENSION_NAME "XR_VEXA_body_tracking_fidelity"
#define XR_TYPE_SYSTEM_PROPERTIES_BODY_TRACKING_FIDELITY_VEXA TESSALY_XR_TYPE(1000284000)
#define XR_TYPE_BODY_TRACKING_FIDELITY_STATUS_VEXA TESSALY_XR_TYPE(1000284001)
/* Starts at 1, so 0 is not a fidelity and a cleared field can be recognised as unset. The same
   holds for the calibration states below. */
typedef enum XrBodyTrackingFidelityVEXA {
    XR_BODY_TRACKING_FIDELITY_LOW_VEXA = 1,
    XR_BODY_TRACKING_FIDELITY_HIGH_VEXA = 2,
    XR_BODY_TRACKING_FIDELITY_MAX_ENUM_VEXA = 0x7FFFFFFF
} XrBodyTrackingFidelityVEXA;
typedef struct XrSystemPropertiesBodyTrackingFidelityVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsBodyTrackingFidelity;
} XrSystemPropertiesBodyTrackingFidelityVEXA;
/* Its next pointer is const and no function here takes it, so it travels in a chain. The value to
   read is the current fidelity, which may differ from the one last requested, as the request
   function is a separate step. */
typedef struct XrBodyTrackingFidelityStatusVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrBodyTrackingFidelityVEXA fidelity;
} XrBodyTrackingFidelityStatusVEXA;
typedef XrResult(XRAPI_PTR* PFN_xrRequestBodyTrackingFidelityVEXA)(XrBodyTrackerQV bodyTracker,
                                                                    const XrBodyTrackingFidelityVEXA fidelity);

/* XR_VEXA_body_tracking_calibration */
#define XR_VEXA_body_tracking_calibration 1
#define XR_VEXA_BODY_TRACKING_CALIBRATION_EXTENSION_NAME "XR_VEXA_body_tracking_calibration"
#define XR_TYPE_BODY_TRACKING_CALIBRATION_STATUS_VEXA TESSALY_XR_TYPE(1000283002)
#define XR_TYPE_BODY_TRACKING_CALIBRATION_INFO_VEXA TESSALY_XR_TYPE(1000283003)
#define XR_TYPE_SYSTEM_PROPERTIES_BODY_TRACKING_CALIBRATION_VEXA TESSALY_XR_TYPE(1000283004)
typedef enum XrBodyTrackingCalibrationStateVEXA {
    XR_BODY_TRACKING_CALIBRATION_STATE_VALID_VEXA = 1,
    XR_BODY_TRACKING_CALIBRATION_STATE_CALIBRATING_VEXA = 2,
    XR_BODY_TRACKING_CALIBRATION_STATE_INVALID_VEXA = 3,
    XR_BODY_TRACKING_CALIBRATION_STATE_MAX_ENUM_VEXA = 0x7FFFFFFF
} XrBodyTrackingCalibrationStateVEXA;
/* Reports progress of calibration as part of a chain. Treat joints as dependable in the VALID
   state; CALIBRATING and INVALID are different cases, since the first can resolve by itself while
   tracking goes on. */
typedef struct XrBodyTrackingCalibrationStatusVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBodyTrackingCalibrationStateVEXA status;
} XrBodyTrackingCalibrationStatusVEXA;
typedef struct XrBodyTrackingCalibrationInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    float bodyHeight;
} XrBodyTrackingCalibrationInfoVEXA;
typedef struct XrSystemPropertiesBodyTrackingCalibrationVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsHeightOverride;
} XrSystemPropertiesBodyTrackingCalibrationVEXA;
/* A suggestion that supplies the body height, useful where supportsHeightOverride is set. The
   reset function below takes no values and drops the calibration of the given tracker, so a
   suggested height has to be given again afterwards. */
typedef XrResult(XRAPI_PTR* PFN_xrSuggestBodyTrackingCalibrationOverrideVEXA)(
    XrBodyTrackerQV bodyTracker, const XrBodyTrackingCalibrationInfoVEXA* calibrationInfo);
typedef XrResult(XRAPI_PTR* PFN_xrResetBodyTrackingCalibrationVEXA)(XrBodyTrackerQV bodyTracker);

/* XR_VEXA_virtual_keyboard */
#define XR_VEXA_virtual_keyboard 1
#define XR_VEXA_virtual_keyboard_SPEC_VERSION 1
#define XR_VEXA_VIRTUAL_KEYBOARD_EXTENSION_NAME "XR_VEXA_virtual_keyboard"
#define XR_TYPE_SYSTEM_VIRTUAL_KEYBOARD_PROPERTIES_VEXA TESSALY_XR_TYPE(1000219001)
#define XR_TYPE_VIRTUAL_KEYBOARD_CREATE_INFO_VEXA TESSALY_XR_TYPE(1000219002)
#define XR_TYPE_VIRTUAL_KEYBOARD_SPACE_CREATE_INFO_VEXA TESSALY_XR_TYPE(1000219003)
#define XR_TYPE_VIRTUAL_KEYBOARD_LOCATION_INFO_VEXA TESSALY_XR_TYPE(1000219004)
#define XR_TYPE_VIRTUAL_KEYBOARD_MODEL_VISIBILITY_SET_INFO_VEXA TESSALY_XR_TYPE(1000219005)
#define XR_TYPE_VIRTUAL_KEYBOARD_ANIMATION_STATE_VEXA TESSALY_XR_TYPE(1000219006)
#define XR_TYPE_VIRTUAL_KEYBOARD_MODEL_ANIMATION_STATES_VEXA TESSALY_XR_TYPE(1000219007)
#define XR_TYPE_VIRTUAL_KEYBOARD_TEXTURE_DATA_VEXA TESSALY_XR_TYPE(1000219009)
#define XR_TYPE_VIRTUAL_KEYBOARD_INPUT_INFO_VEXA TESSALY_XR_TYPE(1000219010)
#define XR_TYPE_VIRTUAL_KEYBOARD_TEXT_CONTEXT_CHANGE_INFO_VEXA TESSALY_XR_TYPE(1000219011)
#define XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_COMMIT_TEXT_VEXA TESSALY_XR_TYPE(1000219014)
#define XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_BACKSPACE_VEXA TESSALY_XR_TYPE(1000219015)
#define XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_ENTER_VEXA TESSALY_XR_TYPE(1000219016)
#define XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_VEXA TESSALY_XR_TYPE(1000219017)
#define XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_HIDDEN_VEXA TESSALY_XR_TYPE(1000219018)
/* Chosen so that the event fills the core event buffer exactly. That buffer has 4000 bytes after
   type and next; the keyboard handle takes 8 and leaves 3992. A larger value would make the event
   overrun the buffer passed to xrPollEvent. */
#define XR_MAX_VIRTUAL_KEYBOARD_COMMIT_TEXT_SIZE_VEXA 3992
XR_DEFINE_HANDLE(XrVirtualKeyboardVEXA)
typedef enum XrVirtualKeyboardLocationTypeVEXA {
    /* CUSTOM is 0, so a cleared location structure asks for a custom placement and its space and
       pose are then used. That pose must be a valid one, because an all-zero quaternion is not a
       rotation. */
    XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_CUSTOM_VEXA = 0,
    XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_FAR_VEXA = 1,
    XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_DIRECT_VEXA = 2,
    XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_MAX_ENUM_VEXA = 0x7FFFFFFF
} XrVirtualKeyboardLocationTypeVEXA;
typedef enum XrVirtualKeyboardInputSourceVEXA {
    /* Numbering begins at 1, with left odd and right even in the four pairs. Rays and direct touch
       are separate sources even for the same hand, so an application reports the source that
       matches the pose it sends. */
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_RAY_LEFT_VEXA = 1,
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_RAY_RIGHT_VEXA = 2,
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_HAND_RAY_LEFT_VEXA = 3,
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_HAND_RAY_RIGHT_VEXA = 4,
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_DIRECT_LEFT_VEXA = 5,
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_DIRECT_RIGHT_VEXA = 6,
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_HAND_DIRECT_INDEX_TIP_LEFT_VEXA = 7,
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_HAND_DIRECT_INDEX_TIP_RIGHT_VEXA = 8,
    XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_MAX_ENUM_VEXA = 0x7FFFFFFF
} XrVirtualKeyboardInputSourceVEXA;
typedef XrFlags64 XrVirtualKeyboardInputStateFlagsVEXA;
static const XrVirtualKeyboardInputStateFlagsVEXA XR_VIRTUAL_KEYBOARD_INPUT_STATE_PRESSED_BIT_VEXA = 0x00000001;
typedef struct XrSystemVirtualKeyboardPropertiesVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsVirtualKeyboard;
} XrSystemVirtualKeyboardPropertiesVEXA;
typedef struct XrVirtualKeyboardCreateInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrVirtualKeyboardCreateInfoVEXA;
typedef struct XrVirtualKeyboardSpaceCreateInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrVirtualKeyboardLocationTypeVEXA locationType;
    XrSpace space;
    XrPosef poseInSpace;
} XrVirtualKeyboardSpaceCreateInfoVEXA;
/* Repeats the placement fields of the space create structure and adds scale, which that structure
   does not have. The size of the keyboard is therefore changed here, and
   xrGetVirtualKeyboardScaleVEXA reads back the value in effect. */
typedef struct XrVirtualKeyboardLocationInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrVirtualKeyboardLocationTypeVEXA locationType;
    XrSpace space;
    XrPosef poseInSpace;
    float scale;
} XrVirtualKeyboardLocationInfoVEXA;
typedef struct XrVirtualKeyboardModelVisibilitySetInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrBool32 visible;
} XrVirtualKeyboardModelVisibilitySetInfoVEXA;
/* Array elements carry type and next, so the caller must initialise type in each of them before
   the filling call. The fraction is a position within the animation chosen by animationIndex,
   which refers to the keyboard model's animations. */
typedef struct XrVirtualKeyboardAnimationStateVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    int32_t animationIndex;
    float fraction;
} XrVirtualKeyboardAnimationStateVEXA;
typedef struct XrVirtualKeyboardModelAnimationStatesVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t stateCapacityInput;
    uint32_t stateCountOutput;
    XrVirtualKeyboardAnimationStateVEXA* states;
} XrVirtualKeyboardModelAnimationStatesVEXA;
/* Joins the texture's dimensions with a two-call byte buffer. The first call gives the size and
   the second the pixels; allocate from bufferCountOutput and not from width times height, as the
   count is what the runtime will write. */
typedef struct XrVirtualKeyboardTextureDataVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t textureWidth;
    uint32_t textureHeight;
    uint32_t bufferCapacityInput;
    uint32_t bufferCountOutput;
    uint8_t* buffer;
} XrVirtualKeyboardTextureDataVEXA;
/* One structure describes one source at one moment, so an application using two hands sends two.
   The pressed state is a flag and has to be sent again without the bit when the press ends,
   otherwise the last state reported is still pressed. */
typedef struct XrVirtualKeyboardInputInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrVirtualKeyboardInputSourceVEXA inputSource;
    XrSpace inputSpace;
    XrPosef inputPoseInSpace;
    XrVirtualKeyboardInputStateFlagsVEXA inputState;
} XrVirtualKeyboardInputInfoVEXA;
typedef struct XrVirtualKeyboardTextContextChangeInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    /* No length goes with this pointer, so the text has to end in a terminator. It should be valid
       until the call returns. */
    const char* textContext;
} XrVirtualKeyboardTextContextChangeInfoVEXA;
typedef struct XrEventDataVirtualKeyboardCommitTextVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrVirtualKeyboardVEXA keyboard;
    /* There is no length field, so the text ends at its terminator and at most 3991 bytes of text
       fit. Longer input has to be divided among several events. The cut should not fall inside a
       multi-byte character. */
    char text[XR_MAX_VIRTUAL_KEYBOARD_COMMIT_TEXT_SIZE_VEXA];
} XrEventDataVirtualKeyboardCommitTextVEXA;
typedef struct XrEventDataVirtualKeyboardBackspaceVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrVirtualKeyboardVEXA keyboard;
} XrEventDataVirtualKeyboardBackspaceVEXA;
typedef struct XrEventDataVirtualKeyboardEnterVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrVirtualKeyboardVEXA keyboard;
} XrEventDataVirtualKeyboardEnterVEXA;
typedef struct XrEventDataVirtualKeyboardShownVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrVirtualKeyboardVEXA keyboard;
} XrEventDataVirtualKeyboardShownVEXA;
typedef struct XrEventDataVirtualKeyboardHiddenVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrVirtualKeyboardVEXA keyboard;
} XrEventDataVirtualKeyboardHiddenVEXA;
typedef XrResult(XRAPI_PTR* PFN_xrCreateVirtualKeyboardVEXA)(XrSession session, const XrVirtualKeyboardCreateInfoVEXA* createInfo,
                                                              XrVirtualKeyboardVEXA* keyboard);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyVirtualKeyboardVEXA)(XrVirtualKeyboardVEXA keyboard);
typedef XrResult(XRAPI_PTR* PFN_xrCreateVirtualKeyboardSpaceVEXA)(XrSession session, XrVirtualKeyboardVEXA keyboard,
                                                                   const XrVirtualKeyboardSpaceCreateInfoVEXA* createInfo,
                                                                   XrSpace* keyboardSpace);
typedef XrResult(XRAPI_PTR* PFN_xrSuggestVirtualKeyboardLocationVEXA)(XrVirtualKeyboardVEXA keyboard,
                                                                       const XrVirtualKeyboardLocationInfoVEXA* locationInfo);
typedef XrResult(XRAPI_PTR* PFN_xrGetVirtualKeyboardScaleVEXA)(XrVirtualKeyboardVEXA keyboard, float* scale);
typedef XrResult(XRAPI_PTR* PFN_xrSetVirtualKeyboardModelVisibilityVEXA)(
    XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardModelVisibilitySetInfoVEXA* modelVisibility);
typedef XrResult(XRAPI_PTR* PFN_xrGetVirtualKeyboardModelAnimationStatesVEXA)(
    XrVirtualKeyboardVEXA keyboard, XrVirtualKeyboardModelAnimationStatesVEXA* animationStates);
/* First step of refreshing the keyboard's look: it lists the ids of textures that have changed.
   Each id is then passed to xrGetVirtualKeyboardTextureDataVEXA to fetch the pixels. The ids are
   64-bit numbers, not handles, and have no destroy call. */
typedef XrResult(XRAPI_PTR* PFN_xrGetVirtualKeyboardDirtyTexturesVEXA)(XrVirtualKeyboardVEXA keyboard,
                                                                        uint32_t textureIdCapacityInput,
                                                                        uint32_t* textureIdCountOutput, uint64_t* textureIds);
typedef XrResult(XRAPI_PTR* PFN_xrGetVirtualKeyboardTextureDataVEXA)(XrVirtualKeyboardVEXA keyboard, uint64_t textureId,
                                                                      XrVirtualKeyboardTextureDataVEXA* textureData);
/* The last parameter is not const, so the runtime may write an adjusted interactor pose back
   through it. Callers should pass a variable they can spare and draw the controller or hand from
   the value it holds after the call. */
typedef XrResult(XRAPI_PTR* PFN_xrSendVirtualKeyboardInputVEXA)(XrVirtualKeyboardVEXA keyboard,
                                                                 const XrVirtualKeyboardInputInfoVEXA* info,
                                                                 XrPosef* interactorRootPose);
typedef XrResult(XRAPI_PTR* PFN_xrChangeVirtualKeyboardTextContextVEXA)(
    XrVirtualKeyboardVEXA keyboard, const XrVirtualKeyboardTextContextChangeInfoVEXA* changeInfo);

/* XR_VEXA_passthrough_color_lut */
#define XR_VEXA_passthrough_color_lut 1
#define XR_VEXA_passthrough_color_lut_SPEC_VERSION 1
#define XR_VEXA_PASSTHROUGH_COLOR_LUT_EXTENSION_NAME "XR_VEXA_passthrough_color_lut"
#define XR_TYPE_SYSTEM_PASSTHROUGH_COLOR_LUT_PROPERTIES_VEXA TESSALY_XR_TYPE(1000266000)
#define XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA TESSALY_XR_TYPE(1000266001)
#define XR_TYPE_PASSTHROUGH_COLOR_LUT_UPDATE_INFO_VEXA TESSALY_XR_TYPE(1000266002)
#define XR_TYPE_PASSTHROUGH_COLOR_MAP_LUT_VEXA TESSALY_XR_TYPE(1000266100)
#define XR_TYPE_PASSTHROUGH_COLOR_MAP_INTERPOLATED_LUT_VEXA TESSALY_XR_TYPE(1000266101)
/* Buffer size, channels and resolution are three separate inputs that can contradict each other,
   and this result reports such a contradiction. A receiver has to check it before reading the
   buffer, since trusting the resolution alone could read past its end. */
#define XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA TESSALY_XR_RESULT(-1000266000)
XR_DEFINE_HANDLE(XrPassthroughColorLutVEXA)
typedef enum XrPassthroughColorLutChannelsVEXA {
    XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGB_VEXA = 1,
    XR_PASSTHROUGH_COLOR_LUT_CHANNELS_RGBA_VEXA = 2,
    XR_PASSTHROUGH_COLOR_LUT_CHANNELS_MAX_ENUM_VEXA = 0x7FFFFFFF
} XrPassthroughColorLutChannelsVEXA;
/* A small size and pointer pair without type or next, embedded by value in the create and update
   structures. It borrows the caller's memory and does not own it. The size counts the uint8_t
   elements behind the pointer. */
typedef struct XrPassthroughColorLutDataVEXA {
    uint32_t bufferSize;
    const uint8_t* buffer;
} XrPassthroughColorLutDataVEXA;
typedef struct XrPassthroughColorLutCreateInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughColorLutChannelsVEXA channels;
    uint32_t resolution;
    XrPassthroughColorLutDataVEXA data;
} XrPassthroughColorLutCreateInfoVEXA;
/* Contains data but no channels or resolution, so both stay as they were at creation and the new
   buffer must fit them. A table of another resolution needs a new object. */
typedef struct XrPassthroughColorLutUpdateInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughColorLutDataVEXA data;
} XrPassthroughColorLutUpdateInfoVEXA;
typedef struct XrPassthroughColorMapLutVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughColorLutVEXA colorLut;
    float weight;
} XrPassthroughColorMapLutVEXA;
/* Names two tables and one weight, so a gradual change from source to target needs a new weight
   per step and no table upload. Both handles must remain valid while a layer uses them. */
typedef struct XrPassthroughColorMapInterpolatedLutVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrPassthroughColorLutVEXA sourceColorLut;
    XrPassthroughColorLutVEXA targetColorLut;
    float weight;
} XrPassthroughColorMapInterpolatedLutVEXA;
typedef struct XrSystemPassthroughColorLutPropertiesVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t maxColorLutResolution;
} XrSystemPassthroughColorLutPropertiesVEXA;
/* The table is created from the passthrough feature and not from the session, so that feature has
   to exist first and several of its layers can refer to the same table. */
typedef XrResult(XRAPI_PTR* PFN_xrCreatePassthroughColorLutVEXA)(XrPassthroughQV passthrough,
                                                                  const XrPassthroughColorLutCreateInfoVEXA* createInfo,
                                                                  XrPassthroughColorLutVEXA* colorLut);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyPassthroughColorLutVEXA)(XrPassthroughColorLutVEXA colorLut);
typedef XrResult(XRAPI_PTR* PFN_xrUpdatePassthroughColorLutVEXA)(XrPassthroughColorLutVEXA colorLut,
                                                                  const XrPassthroughColorLutUpdateInfoVEXA* updateInfo);

/* XR_VEXA_environment_depth */
#define XR_VEXA_environment_depth 1
#define XR_VEXA_ENVIRONMENT_DEPTH_EXTENSION_NAME "XR_VEXA_environment_depth"
#define XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_VEXA TESSALY_XR_TYPE(1000291000)
#define XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_CREATE_INFO_VEXA TESSALY_XR_TYPE(1000291001)
#define XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_VEXA TESSALY_XR_TYPE(1000291002)
#define XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_ACQUIRE_INFO_VEXA TESSALY_XR_TYPE(1000291003)
#define XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA TESSALY_XR_TYPE(1000291004)
#define XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VEXA TESSALY_XR_TYPE(1000291005)
#define XR_TYPE_ENVIRONMENT_DEPTH_HAND_REMOVAL_SET_INFO_VEXA TESSALY_XR_TYPE(1000291006)
#define XR_TYPE_SYSTEM_ENVIRONMENT_DEPTH_PROPERTIES_VEXA TESSALY_XR_TYPE(1000291007)
/* Positive and so a success code: a missing depth image is a normal outcome of acquiring and not
   an error. Callers that test with XR_FAILED alone would go on to read an image that was not
   filled in. */
#define XR_ENVIRONMENT_DEPTH_NOT_AVAILABLE_VEXA TESSALY_XR_RESULT(1000291000)
/* The provider comes first, and the swapchain is created from it. The swapchain has its own handle
   type because depth images are produced by the runtime and merely read by the application, so the
   core acquire, wait and release functions do not apply to it. */
XR_DEFINE_HANDLE(XrEnvironmentDepthProviderVEXA)
XR_DEFINE_HANDLE(XrEnvironmentDepthSwapchainVEXA)
typedef XrFlags64 XrEnvironmentDepthProviderCreateFlagsVEXA;
typedef XrFlags64 XrEnvironmentDepthSwapchainCreateFlagsVEXA;
typedef struct XrEnvironmentDepthProviderCreateInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrEnvironmentDepthProviderCreateFlagsVEXA createFlags;
} XrEnvironmentDepthProviderCreateInfoVEXA;
typedef struct XrEnvironmentDepthSwapchainCreateInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrEnvironmentDepthSwapchainCreateFlagsVEXA createFlags;
} XrEnvironmentDepthSwapchainCreateInfoVEXA;
/* Queried after creation, because the create structure has no size fields: the runtime decides the
   dimensions and the application reads them here. */
typedef struct XrEnvironmentDepthSwapchainStateVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t width;
    uint32_t height;
} XrEnvironmentDepthSwapchainStateVEXA;
typedef struct XrEnvironmentDepthImageAcquireInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace space;
    XrTime displayTime;
} XrEnvironmentDepthImageAcquireInfoVEXA;
/* A complete structure with its own type and next, although it is used as an array element. Its
   field of view and pose are those of the depth image, and may differ from the views the
   application renders with, so depth must be reprojected through these values. */
typedef struct XrEnvironmentDepthImageViewVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrFovf fov;
    XrPosef pose;
} XrEnvironmentDepthImageViewVEXA;
/* The caller sets type in three places: this structure and both elements of views. The views array
   needs 8-byte alignment, so it begins at byte 32 after 4 bytes of padding, and two 64-byte
   elements bring the total to 160 bytes. */
typedef struct XrEnvironmentDepthImageVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    /* Selects an entry in the array returned by the image enumeration. No texture is handed over
       here, so images must have been enumerated once before an acquired one can be bound. */
    uint32_t swapchainIndex;
    float nearZ;
    float farZ;
    XrEnvironmentDepthImageViewVEXA views[2];
} XrEnvironmentDepthImageVEXA;
typedef struct XrEnvironmentDepthHandRemovalSetInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrBool32 enabled;
} XrEnvironmentDepthHandRemovalSetInfoVEXA;
typedef struct XrSystemEnvironmentDepthPropertiesVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 supportsEnvironmentDepth;
    XrBool32 supportsHandRemoval;
} XrSystemEnvironmentDepthPropertiesVEXA;
typedef XrResult(XRAPI_PTR* PFN_xrCreateEnvironmentDepthProviderVEXA)(
    XrSession session, const XrEnvironmentDepthProviderCreateInfoVEXA* createInfo,
    XrEnvironmentDepthProviderVEXA* environmentDepthProvider);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyEnvironmentDepthProviderVEXA)(XrEnvironmentDepthProviderVEXA environmentDepthProvider);
/* Creating a provider and running it are separate steps. Start it before acquiring images, and
   stop it when depth is not needed; the handle and its swapchain survive the pause. */
typedef XrResult(XRAPI_PTR* PFN_xrStartEnvironmentDepthProviderVEXA)(XrEnvironmentDepthProviderVEXA environmentDepthProvider);
typedef XrResult(XRAPI_PTR* PFN_xrStopEnvironmentDepthProviderVEXA)(XrEnvironmentDepthProviderVEXA environmentDepthProvider);
typedef XrResult(XRAPI_PTR* PFN_xrCreateEnvironmentDepthSwapchainVEXA)(
    XrEnvironmentDepthProviderVEXA environmentDepthProvider, const XrEnvironmentDepthSwapchainCreateInfoVEXA* createInfo,
    XrEnvironmentDepthSwapchainVEXA* swapchain);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyEnvironmentDepthSwapchainVEXA)(XrEnvironmentDepthSwapchainVEXA swapchain);
/* Images come back through the core base header, so the caller passes an array of the structure
   for its graphics API with type set in the elements. The capacity counts those elements and not
   bytes. */
typedef XrResult(XRAPI_PTR* PFN_xrEnumerateEnvironmentDepthSwapchainImagesVEXA)(XrEnvironmentDepthSwapchainVEXA swapchain,
                                                                                 uint32_t imageCapacityInput,
                                                                                 uint32_t* imageCountOutput,
                                                                                 XrSwapchainImageBaseHeader* images);
typedef XrResult(XRAPI_PTR* PFN_xrGetEnvironmentDepthSwapchainStateVEXA)(XrEnvironmentDepthSwapchainVEXA swapchain,
                                                                          XrEnvironmentDepthSwapchainStateVEXA* state);
typedef XrResult(XRAPI_PTR* PFN_xrAcquireEnvironmentDepthImageVEXA)(XrEnvironmentDepthProviderVEXA environmentDepthProvider,
                                                                     const XrEnvironmentDepthImageAcquireInfoVEXA* acquireInfo,
                                                                     XrEnvironmentDepthImageVEXA* environmentDepthImage);
typedef XrResult(XRAPI_PTR* PFN_xrSetEnvironmentDepthHandRemovalVEXA)(XrEnvironmentDepthProviderVEXA environmentDepthProvider,
                                                                       const XrEnvironmentDepthHandRemovalSetInfoVEXA* setInfo);

/* XR_VEXA_dynamic_object_tracker */
#define XR_VEXA_dynamic_object_tracker 1
#define XR_VEXA_DYNAMIC_OBJECT_TRACKER_EXTENSION_NAME "XR_VEXA_dynamic_object_tracker"
#define XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA TESSALY_XR_TYPE(1000288001)
#define XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_TRACKER_CREATE_RESULT_VEXA TESSALY_XR_TYPE(1000288004)
#define XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_SET_TRACKED_CLASSES_RESULT_VEXA TESSALY_XR_TYPE(1000288005)
XR_DEFINE_HANDLE(XrDynamicObjectTrackerVEXA)
typedef enum XrDynamicObjectClassVEXA {
    /* The single class has a registry-sized number, which leaves 0 as no class. Compare by
       equality or switch when reading a class from a tracked object. */
    XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA = 1000587000,
    XR_DYNAMIC_OBJECT_CLASS_MAX_ENUM_VEXA = 0x7FFFFFFF
} XrDynamicObjectClassVEXA;
typedef struct XrDynamicObjectTrackerCreateInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrDynamicObjectTrackerCreateInfoVEXA;
/* The 32-byte result events of tracker creation and of setting the tracked classes. */
typedef struct XrEventDataDynamicObjectTrackerResultVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    /* Neither creation nor setting classes returns a request id, so this handle is what connects
       the event with its call. The type field tells which of the two operations has finished. */
    XrDynamicObjectTrackerVEXA tracker;
    XrResult result;
} XrEventDataDynamicObjectTrackerResultVEXA;

/* Extensions whose structures arrive with their subsystems; names for now. */
#define XR_VEXA_hand_tracking_microgestures 1
#define XR_VEXA_HAND_TRACKING_MICROGESTURES_EXTENSION_NAME "XR_VEXA_hand_tracking_microgestures"
#define XR_VEXA_palmo_controller_plus 1
#define XR_VEXA_palmo_controller_plus_SPEC_VERSION 1
#define XR_VEXA_PALMO_CONTROLLER_PLUS_EXTENSION_NAME "XR_VEXA_palmo_controller_plus"
#define XR_VEXA_passthrough_preferences 1
#define XR_VEXA_PASSTHROUGH_PREFERENCES_EXTENSION_NAME "XR_VEXA_passthrough_preferences"
#define XR_VEXA_performance_metrics 1
#define XR_VEXA_PERFORMANCE_METRICS_EXTENSION_NAME "XR_VEXA_performance_metrics"
#define XR_VEXA_recommended_layer_resolution 1
#define XR_VEXA_RECOMMENDED_LAYER_RESOLUTION_EXTENSION_NAME "XR_VEXA_recommended_layer_resolution"
#define XR_VEXA_foveation_eye_tracked 1
#define XR_VEXA_FOVEATION_EYE_TRACKED_EXTENSION_NAME "XR_VEXA_foveation_eye_tracked"
#define XR_VEXA_spatial_entity_mesh 1
#define XR_VEXA_SPATIAL_ENTITY_MESH_EXTENSION_NAME "XR_VEXA_spatial_entity_mesh"
#define XR_VEXA_spatial_entity_discovery 1
#define XR_VEXA_spatial_entity_discovery_SPEC_VERSION 1
#define XR_VEXA_SPATIAL_ENTITY_DISCOVERY_EXTENSION_NAME "XR_VEXA_spatial_entity_discovery"
#define XR_VEXA_spatial_entity_persistence 1
#define XR_VEXA_spatial_entity_persistence_SPEC_VERSION 1
#define XR_VEXA_SPATIAL_ENTITY_PERSISTENCE_EXTENSION_NAME "XR_VEXA_spatial_entity_persistence"
#define XR_VEXA_spatial_entity_sharing 1
#define XR_VEXA_SPATIAL_ENTITY_SHARING_EXTENSION_NAME "XR_VEXA_spatial_entity_sharing"
#define XR_VEXA_spatial_entity_group_sharing 1
#define XR_VEXA_SPATIAL_ENTITY_GROUP_SHARING_EXTENSION_NAME "XR_VEXA_spatial_entity_group_sharing"
#define XR_VEXA_colocation_discovery 1
#define XR_VEXA_colocation_discovery_SPEC_VERSION 1
#define XR_VEXA_COLOCATION_DISCOVERY_EXTENSION_NAME "XR_VEXA_colocation_discovery"

/* ===========================================================================
 * XR_VEXAX1_* and XR_OMBRIX_* extensions
 * ========================================================================= */

#define XR_VEXAX1_simulator_head_pose 1
#define XR_VEXAX1_simulator_head_pose_SPEC_VERSION 1
#define XR_VEXAX1_SIMULATOR_HEAD_POSE_EXTENSION_NAME "XR_VEXAX1_simulator_head_pose"
#define XR_VEXAX1_xru_enable 1
#define XR_VEXAX1_XRU_ENABLE_EXTENSION_NAME "XR_VEXAX1_xru_enable"
#define XR_OMBRIX_audio_device_guid 1
#define XR_OMBRIX_AUDIO_DEVICE_GUID_EXTENSION_NAME "XR_OMBRIX_audio_device_guid"
#define XR_OMBRIX_external_camera 1
#define XR_OMBRIX_EXTERNAL_CAMERA_EXTENSION_NAME "XR_OMBRIX_external_camera"


/* ===========================================================================
 * Spatial entities: anchors, their components, scene data, meshes, dynamic
 * objects, queries, storage, persistence, discovery, sharing, colocation.
 * ========================================================================= */

typedef uint64_t XrAsyncRequestIdQV;

/* Completes the version macros of extensions whose name macros stand further up. Define a version
   in one place only: repeating the same value is allowed, but a second, different value is a macro
   redefinition. */
#define XR_QV_spatial_entity_SPEC_VERSION 3
#define XR_QV_spatial_entity_container_SPEC_VERSION 3
#define XR_QV_scene_SPEC_VERSION 4
#define XR_VEXA_spatial_entity_mesh_SPEC_VERSION 1
#define XR_VEXA_dynamic_object_tracker_SPEC_VERSION 1
#define XR_QV_spatial_entity_sharing_SPEC_VERSION 1
#define XR_QV_spatial_entity_user_SPEC_VERSION 1
#define XR_VEXA_spatial_entity_sharing_SPEC_VERSION 1
#define XR_VEXA_spatial_entity_group_sharing_SPEC_VERSION 1

/* XR_QV_spatial_entity */
#define XR_TYPE_SYSTEM_SPATIAL_ENTITY_PROPERTIES_QV TESSALY_XR_TYPE(1000113004)
#define XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_QV TESSALY_XR_TYPE(1000113003)
#define XR_TYPE_SPACE_COMPONENT_STATUS_SET_INFO_QV TESSALY_XR_TYPE(1000113007)
#define XR_TYPE_SPACE_COMPONENT_STATUS_QV TESSALY_XR_TYPE(1000113001)
#define XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV TESSALY_XR_TYPE(1000113005)
#define XR_TYPE_EVENT_DATA_SPACE_SET_STATUS_COMPLETE_QV TESSALY_XR_TYPE(1000113006)
typedef struct XrSystemSpatialEntityPropertiesQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrBool32 supportsSpatialEntity;
} XrSystemSpatialEntityPropertiesQV;
/* The anchor's place is given by a pose in a space at a time. The time is needed because that
   space may itself move, for example a controller space, and the anchor has to be fixed where it
   was at that moment. */
typedef struct XrSpatialAnchorCreateInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace space;
    XrPosef poseInSpace;
    XrTime time;
} XrSpatialAnchorCreateInfoQV;
/* Turns one component of a space on or off; several components need several calls and give several
   events. The timeout is an XrDuration and therefore counted in nanoseconds, so 2 seconds is
   2000000000. */
typedef struct XrSpaceComponentStatusSetInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpaceComponentTypeQV componentType;
    XrBool32 enabled;
    XrDuration timeout;
} XrSpaceComponentStatusSetInfoQV;
/* Two flags are needed because changes are not immediate. With enabled 0 and changePending 1 the
   component is still off but a change has been accepted. Read enabled alone and a caller may send
   a second request that meets the pending error. */
typedef struct XrSpaceComponentStatusQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrBool32 enabled;
    XrBool32 changePending;
} XrSpaceComponentStatusQV;
/* Delivers what the create call could not: the space handle and its persistent id. Match requestId
   first, then check result, and only on success use space and uuid. The handle is new and becomes
   the application's to destroy. */
typedef struct XrEventDataSpatialAnchorCreateCompleteQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
    XrSpace space;
    XrUuidEXT uuid;
} XrEventDataSpatialAnchorCreateCompleteQV;
/* Repeats the component and the new state beside the space, so a receiver can update its records
   without keeping the original request. The 64 bytes are 16 of header, 8 of id, 4 of result and 4
   of padding, then 8, 16, 4 and 4. */
typedef struct XrEventDataSpaceSetStatusCompleteQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
    XrSpace space;
    XrUuidEXT uuid;
    XrSpaceComponentTypeQV componentType;
    XrBool32 enabled;
} XrEventDataSpaceSetStatusCompleteQV;
/* The returned XrResult tells only whether the request was accepted. The outcome arrives later in
   the completion event under the id written here. Store the id before polling events again, or the
   completion cannot be matched. */
typedef XrResult(XRAPI_PTR* PFN_xrCreateSpatialAnchorQV)(XrSession session, const XrSpatialAnchorCreateInfoQV* info,
                                                          XrAsyncRequestIdQV* requestId);
typedef XrResult(XRAPI_PTR* PFN_xrSetSpaceComponentStatusQV)(XrSpace space, const XrSpaceComponentStatusSetInfoQV* info,
                                                              XrAsyncRequestIdQV* requestId);
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceComponentStatusQV)(XrSpace space, XrSpaceComponentTypeQV componentType,
                                                              XrSpaceComponentStatusQV* status);
/* Reports which components a space can have, not which are on. Check this list before enabling
   one, because an unlisted component leads to the not-supported error, then wait for the
   completion event before using the component's data. */
typedef XrResult(XRAPI_PTR* PFN_xrEnumerateSpaceSupportedComponentsQV)(XrSpace space, uint32_t componentTypeCapacityInput,
                                                                        uint32_t* componentTypeCountOutput,
                                                                        XrSpaceComponentTypeQV* componentTypes);
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceUuidQV)(XrSpace space, XrUuidEXT* uuid);

/* XR_QV_spatial_entity_container */
#define XR_TYPE_SPACE_CONTAINER_QV TESSALY_XR_TYPE(1000199000)
/* Lists the members of a container as ids and not as handles. To use them an application has to
   find the spaces by those ids, for instance with a uuid filter in a query. */
typedef struct XrSpaceContainerQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t uuidCapacityInput;
    uint32_t uuidCountOutput;
    XrUuidEXT* uuids;
} XrSpaceContainerQV;
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceContainerQV)(XrSession session, XrSpace space,
                                                        XrSpaceContainerQV* spaceContainerOutput);

/* XR_QV_scene */
#define XR_TYPE_SEMANTIC_LABELS_QV TESSALY_XR_TYPE(1000175000)
#define XR_TYPE_ROOM_LAYOUT_QV TESSALY_XR_TYPE(1000175001)
#define XR_TYPE_BOUNDARY_2D_QV TESSALY_XR_TYPE(1000175002)
/* Labels come back as text in a caller buffer through the two-call pattern. The count covers the
   bytes written; use it to bound the string instead of searching for an end beyond it. */
typedef struct XrSemanticLabelsQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t bufferCapacityInput;
    uint32_t bufferCountOutput;
    char* buffer;
} XrSemanticLabelsQV;
/* Floor and ceiling are stored inline while walls are a two-call array, since their number varies.
   The sizing call and the filling call use the same structure, so keep wallUuids and its capacity
   in step when allocating between them. */
typedef struct XrRoomLayoutQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrUuidEXT floorUuid;
    XrUuidEXT ceilingUuid;
    uint32_t wallUuidCapacityInput;
    uint32_t wallUuidCountOutput;
    XrUuidEXT* wallUuids;
} XrRoomLayoutQV;
typedef struct XrBoundary2DQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t vertexCapacityInput;
    uint32_t vertexCountOutput;
    XrVector2f* vertices;
} XrBoundary2DQV;
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceBoundingBox2DQV)(XrSession session, XrSpace space, XrRect2Df* boundingBox2DOutput);
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceBoundingBox3DQV)(XrSession session, XrSpace space, XrRect3DfQV* boundingBox3DOutput);
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceSemanticLabelsQV)(XrSession session, XrSpace space,
                                                             XrSemanticLabelsQV* semanticLabelsOutput);
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceBoundary2DQV)(XrSession session, XrSpace space, XrBoundary2DQV* boundary2DOutput);
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceRoomLayoutQV)(XrSession session, XrSpace space, XrRoomLayoutQV* roomLayoutOutput);

/* XR_VEXA_spatial_entity_mesh */
#define XR_TYPE_SPACE_TRIANGLE_MESH_GET_INFO_VEXA TESSALY_XR_TYPE(1000269001)
#define XR_TYPE_SPACE_TRIANGLE_MESH_VEXA TESSALY_XR_TYPE(1000269002)
typedef struct XrSpaceTriangleMeshGetInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrSpaceTriangleMeshGetInfoVEXA;
/* Has two independent capacities, for vertices and for indices. Both counts are learned in the
   first call; allocating one array and leaving the other capacity at 0 makes the next call another
   size query or a failure, not half a mesh. Three successive indices form a triangle. */
typedef struct XrSpaceTriangleMeshVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t vertexCapacityInput;
    uint32_t vertexCountOutput;
    XrVector3f* vertices;
    uint32_t indexCapacityInput;
    uint32_t indexCountOutput;
    uint32_t* indices;
} XrSpaceTriangleMeshVEXA;
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceTriangleMeshVEXA)(XrSpace space, const XrSpaceTriangleMeshGetInfoVEXA* getInfo,
                                                             XrSpaceTriangleMeshVEXA* triangleMeshOutput);

/* XR_VEXA_dynamic_object_tracker: commands and the class and data structures */
#define XR_TYPE_DYNAMIC_OBJECT_TRACKED_CLASSES_SET_INFO_VEXA TESSALY_XR_TYPE(1000288002)
#define XR_TYPE_DYNAMIC_OBJECT_DATA_VEXA TESSALY_XR_TYPE(1000288003)
/* Carries the complete list of classes to track, because no call adds or removes a single class.
   The array is read through a const pointer and the outcome follows in a result event. */
typedef struct XrDynamicObjectTrackedClassesSetInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t trackedClassCount;
    const XrDynamicObjectClassVEXA* trackedClasses;
} XrDynamicObjectTrackedClassesSetInfoVEXA;
typedef struct XrDynamicObjectDataVEXA {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    XrDynamicObjectClassVEXA classType;
} XrDynamicObjectDataVEXA;
typedef XrResult(XRAPI_PTR* PFN_xrCreateDynamicObjectTrackerVEXA)(XrSession session,
                                                                   const XrDynamicObjectTrackerCreateInfoVEXA* createInfo,
                                                                   XrDynamicObjectTrackerVEXA* dynamicObjectTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyDynamicObjectTrackerVEXA)(XrDynamicObjectTrackerVEXA dynamicObjectTracker);
typedef XrResult(XRAPI_PTR* PFN_xrSetDynamicObjectTrackedClassesVEXA)(
    XrDynamicObjectTrackerVEXA dynamicObjectTracker, const XrDynamicObjectTrackedClassesSetInfoVEXA* setInfo);
typedef XrResult(XRAPI_PTR* PFN_xrGetSpaceDynamicObjectDataVEXA)(XrSpace space, XrDynamicObjectDataVEXA* data);

/* XR_QV_spatial_entity_query */
#define XR_TYPE_SPACE_QUERY_INFO_QV TESSALY_XR_TYPE(1000156001)
#define XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_QV TESSALY_XR_TYPE(1000156003)
#define XR_TYPE_SPACE_UUID_FILTER_INFO_QV TESSALY_XR_TYPE(1000156054)
#define XR_TYPE_SPACE_COMPONENT_FILTER_INFO_QV TESSALY_XR_TYPE(1000156052)
#define XR_TYPE_SPACE_QUERY_RESULTS_QV TESSALY_XR_TYPE(1000156002)
#define XR_TYPE_EVENT_DATA_SPACE_QUERY_RESULTS_AVAILABLE_QV TESSALY_XR_TYPE(1000156103)
#define XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV TESSALY_XR_TYPE(1000156104)
typedef struct XrEventDataSpaceQueryResultsAvailableQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
} XrEventDataSpaceQueryResultsAvailableQV;
/* Closes a query, while the results-available event above announces something to fetch. Keep the
   request id in use until this event arrives, and look at result here to learn how the query ended
   as a whole. */
typedef struct XrEventDataSpaceQueryCompleteQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataSpaceQueryCompleteQV;
typedef enum XrSpaceQueryActionQV {
    XR_SPACE_QUERY_ACTION_LOAD_QV = 0,
    XR_SPACE_QUERY_ACTION_MAX_ENUM_QV = 0x7FFFFFFF
} XrSpaceQueryActionQV;
/* Lets xrQuerySpacesQV accept different query structures through one parameter. Its type field
   selects the real structure, and the may-alias attribute makes reading through this prefix legal
   for GCC and Clang. */
typedef struct XR_MAY_ALIAS XrSpaceQueryInfoBaseHeaderQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrSpaceQueryInfoBaseHeaderQV;
typedef struct XR_MAY_ALIAS XrSpaceFilterInfoBaseHeaderQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrSpaceFilterInfoBaseHeaderQV;
/* Results are bounded by maxResultCount and waiting by timeout, in nanoseconds. The action field
   has a single real value, LOAD, which is 0, so a cleared structure already has a valid action but
   still a maximum of 0 results. */
typedef struct XrSpaceQueryInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpaceQueryActionQV queryAction;
    uint32_t maxResultCount;
    XrDuration timeout;
    /* A pointer to the common prefix of the filter structures below, so a query takes one filter
       for inclusion and one for exclusion. Read its type before casting. The filter has to stay in
       memory for the call. */
    const XrSpaceFilterInfoBaseHeaderQV* filter;
    const XrSpaceFilterInfoBaseHeaderQV* excludeFilter;
} XrSpaceQueryInfoQV;
typedef struct XrSpaceStorageLocationFilterInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpaceStorageLocationQV location;
} XrSpaceStorageLocationFilterInfoQV;
typedef struct XrSpaceUuidFilterInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t uuidCount;
    XrUuidEXT* uuids;
} XrSpaceUuidFilterInfoQV;
typedef struct XrSpaceComponentFilterInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpaceComponentTypeQV componentType;
} XrSpaceComponentFilterInfoQV;
/* Without type and next, 24 bytes long and free of padding, so the caller need not initialise the
   elements. The static check at the end guards the stride of the result array. */
typedef struct XrSpaceQueryResultQV {
    XrSpace space;
    XrUuidEXT uuid;
} XrSpaceQueryResultQV;
typedef struct XrSpaceQueryResultsQV {
    XrStructureType type;
    void* XR_MAY_ALIAS next;
    uint32_t resultCapacityInput;
    uint32_t resultCountOutput;
    XrSpaceQueryResultQV* results;
} XrSpaceQueryResultsQV;
typedef XrResult(XRAPI_PTR* PFN_xrQuerySpacesQV)(XrSession session, const XrSpaceQueryInfoBaseHeaderQV* info,
                                                  XrAsyncRequestIdQV* requestId);
/* Results are fetched by the request id from the query, after the results-available event. It
   follows the two-call pattern; the handles returned in the entries then belong to the
   application. */
typedef XrResult(XRAPI_PTR* PFN_xrRetrieveSpaceQueryResultsQV)(XrSession session, XrAsyncRequestIdQV requestId,
                                                                XrSpaceQueryResultsQV* results);

/* XR_QV_spatial_entity_storage and XR_QV_spatial_entity_storage_batch */
#define XR_TYPE_SPACE_SAVE_INFO_QV TESSALY_XR_TYPE(1000158000)
#define XR_TYPE_SPACE_ERASE_INFO_QV TESSALY_XR_TYPE(1000158001)
#define XR_TYPE_EVENT_DATA_SPACE_SAVE_COMPLETE_QV TESSALY_XR_TYPE(1000158106)
#define XR_TYPE_EVENT_DATA_SPACE_ERASE_COMPLETE_QV TESSALY_XR_TYPE(1000158107)
#define XR_TYPE_EVENT_DATA_SPACE_LIST_SAVE_COMPLETE_QV TESSALY_XR_TYPE(1000238001)
#define XR_TYPE_SPACE_LIST_SAVE_INFO_QV TESSALY_XR_TYPE(1000238000)
/* Zero is again invalid, so persistence has to be asked for by name. A cleared save structure is
   wrong in both location and persistenceMode. */
typedef enum XrSpacePersistenceModeQV {
    XR_SPACE_PERSISTENCE_MODE_INVALID_QV = 0,
    XR_SPACE_PERSISTENCE_MODE_INDEFINITE_QV = 1,
    XR_SPACE_PERSISTENCE_MODE_MAX_ENUM_QV = 0x7FFFFFFF
} XrSpacePersistenceModeQV;
typedef struct XrSpaceSaveInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace space;
    XrSpaceStorageLocationQV location;
    XrSpacePersistenceModeQV persistenceMode;
} XrSpaceSaveInfoQV;
typedef struct XrSpaceEraseInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpace space;
    XrSpaceStorageLocationQV location;
} XrSpaceEraseInfoQV;
/* Saves several spaces under one request and one location. Unlike the single save it has no
   persistence mode, and its completion event has no space or id, just one result for the whole
   list. */
typedef struct XrSpaceListSaveInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t spaceCount;
    XrSpace* spaces;
    XrSpaceStorageLocationQV location;
} XrSpaceListSaveInfoQV;
/* Repeats the space, id and location so that a receiver can tell which save has finished. It has
   the same layout as the erase event below, and only the type field tells them apart. */
typedef struct XrEventDataSpaceSaveCompleteQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
    XrSpace space;
    XrUuidEXT uuid;
    XrSpaceStorageLocationQV location;
} XrEventDataSpaceSaveCompleteQV;
typedef struct XrEventDataSpaceEraseCompleteQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
    XrSpace space;
    XrUuidEXT uuid;
    XrSpaceStorageLocationQV location;
} XrEventDataSpaceEraseCompleteQV;
typedef struct XrEventDataSpaceListSaveCompleteQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataSpaceListSaveCompleteQV;
typedef XrResult(XRAPI_PTR* PFN_xrSaveSpaceQV)(XrSession session, const XrSpaceSaveInfoQV* info,
                                                XrAsyncRequestIdQV* requestId);
typedef XrResult(XRAPI_PTR* PFN_xrEraseSpaceQV)(XrSession session, const XrSpaceEraseInfoQV* info,
                                                 XrAsyncRequestIdQV* requestId);
typedef XrResult(XRAPI_PTR* PFN_xrSaveSpaceListQV)(XrSession session, const XrSpaceListSaveInfoQV* info,
                                                    XrAsyncRequestIdQV* requestId);

/* XR_VEXA_spatial_entity_persistence */
#define XR_TYPE_SPACES_SAVE_INFO_VEXA TESSALY_XR_TYPE(1000259001)
#define XR_TYPE_EVENT_DATA_SPACES_SAVE_RESULT_VEXA TESSALY_XR_TYPE(1000259002)
#define XR_TYPE_SPACES_ERASE_INFO_VEXA TESSALY_XR_TYPE(1000259003)
#define XR_TYPE_EVENT_DATA_SPACES_ERASE_RESULT_VEXA TESSALY_XR_TYPE(1000259004)
typedef struct XrSpacesSaveInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t spaceCount;
    XrSpace* spaces;
} XrSpacesSaveInfoVEXA;
/* Two independent lists name what to erase: live handles and bare ids. The ids allow erasing
   something the application has not loaded. Either list may be the one in use, so check both
   counts before following the pointers. */
typedef struct XrSpacesEraseInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t spaceCount;
    XrSpace* spaces;
    uint32_t uuidCount;
    XrUuidEXT* uuids;
} XrSpacesEraseInfoVEXA;
/* Has a single result for the whole batch, so it does not say which space caused a failure. An
   application that needs this knowledge must save in smaller groups. */
typedef struct XrEventDataSpacesSaveResultVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataSpacesSaveResultVEXA;
typedef struct XrEventDataSpacesEraseResultVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataSpacesEraseResultVEXA;
typedef XrResult(XRAPI_PTR* PFN_xrSaveSpacesVEXA)(XrSession session, const XrSpacesSaveInfoVEXA* info,
                                                   XrAsyncRequestIdQV* requestId);
typedef XrResult(XRAPI_PTR* PFN_xrEraseSpacesVEXA)(XrSession session, const XrSpacesEraseInfoVEXA* info,
                                                    XrAsyncRequestIdQV* requestId);

/* XR_VEXA_spatial_entity_discovery */
#define XR_TYPE_SPACE_FILTER_UUID_VEXA TESSALY_XR_TYPE(1000247003)
#define XR_TYPE_SPACE_FILTER_COMPONENT_VEXA TESSALY_XR_TYPE(1000247004)
#define XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_RESULTS_AVAILABLE_VEXA TESSALY_XR_TYPE(1000247007)
#define XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_COMPLETE_VEXA TESSALY_XR_TYPE(1000247008)
typedef struct XrEventDataSpaceDiscoveryResultsAvailableVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
} XrEventDataSpaceDiscoveryResultsAvailableVEXA;
typedef struct XrEventDataSpaceDiscoveryCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataSpaceDiscoveryCompleteVEXA;
#define XR_TYPE_SPACE_DISCOVERY_INFO_VEXA TESSALY_XR_TYPE(1000247001)
#define XR_TYPE_SPACE_DISCOVERY_RESULT_VEXA TESSALY_XR_TYPE(1000247005)
#define XR_TYPE_SPACE_DISCOVERY_RESULTS_VEXA TESSALY_XR_TYPE(1000247006)
/* A different prefix type from XrSpaceFilterInfoBaseHeaderQV, although the layout is the same. The
   type numbers of the two families differ too, so a query filter is not valid in a discovery. */
typedef struct XR_MAY_ALIAS XrSpaceFilterBaseHeaderVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrSpaceFilterBaseHeaderVEXA;
typedef struct XrSpaceDiscoveryInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t filterCount;
    /* An array of pointers and not of structures, because filters have different sizes and could
       not be stepped through with one stride. With filterCount 2, filters[0] may point to a uuid
       filter and filters[1] to a component filter. Read the type of each before casting. */
    const XrSpaceFilterBaseHeaderVEXA* const* filters;
} XrSpaceDiscoveryInfoVEXA;
typedef struct XrSpaceFilterUuidVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t uuidCount;
    const XrUuidEXT* uuids;
} XrSpaceFilterUuidVEXA;
typedef struct XrSpaceFilterComponentVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrSpaceComponentTypeQV componentType;
} XrSpaceFilterComponentVEXA;
/* Laid out like XrSpaceQueryResultQV, with an 8-byte handle and a 16-byte id, but a distinct type.
   Copy the two fields when feeding discovery results to code written for queries. */
typedef struct XrSpaceDiscoveryResultVEXA {
    XrSpace space;
    XrUuidEXT uuid;
} XrSpaceDiscoveryResultVEXA;
typedef struct XrSpaceDiscoveryResultsVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t resultCapacityInput;
    uint32_t resultCountOutput;
    XrSpaceDiscoveryResultVEXA* results;
} XrSpaceDiscoveryResultsVEXA;
typedef XrResult(XRAPI_PTR* PFN_xrDiscoverSpacesVEXA)(XrSession session, const XrSpaceDiscoveryInfoVEXA* info,
                                                       XrAsyncRequestIdQV* requestId);
/* The id comes from the discover call and is given again here, so several discoveries can run side
   by side. Fetch after each results-available event; the complete event says that no more will
   follow for this id. */
typedef XrResult(XRAPI_PTR* PFN_xrRetrieveSpaceDiscoveryResultsVEXA)(XrSession session, XrAsyncRequestIdQV requestId,
                                                                      XrSpaceDiscoveryResultsVEXA* results);

/* XR_QV_spatial_entity_sharing */
#define XR_TYPE_SPACE_SHARE_INFO_QV TESSALY_XR_TYPE(1000169001)
#define XR_TYPE_EVENT_DATA_SPACE_SHARE_COMPLETE_QV TESSALY_XR_TYPE(1000169002)
typedef struct XrEventDataSpaceShareCompleteQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataSpaceShareCompleteQV;
/* Two independent lists: the spaces to share and the users to share them with. Sharing 3 spaces
   with 2 users is one request with counts 3 and 2, and one completion event answers for the six
   combinations together. */
typedef struct XrSpaceShareInfoQV {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t spaceCount;
    XrSpace* spaces;
    uint32_t userCount;
    XrSpaceUserQV* users;
} XrSpaceShareInfoQV;
typedef XrResult(XRAPI_PTR* PFN_xrShareSpacesQV)(XrSession session, const XrSpaceShareInfoQV* info,
                                                  XrAsyncRequestIdQV* requestId);

/* XR_VEXA_spatial_entity_sharing and XR_VEXA_spatial_entity_group_sharing */
#define XR_TYPE_SHARE_SPACES_RECIPIENT_GROUPS_VEXA TESSALY_XR_TYPE(1000572000)
#define XR_TYPE_SPACE_GROUP_UUID_FILTER_INFO_VEXA TESSALY_XR_TYPE(1000572001)
#define XR_TYPE_EVENT_DATA_SHARE_SPACES_COMPLETE_VEXA TESSALY_XR_TYPE(1000290002)
/* One kind of recipient, identified by group ids instead of user handles. It begins with type and
   next like the recipient base header, so its address can be given as recipientInfo. */
typedef struct XrShareSpacesRecipientGroupsVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t groupCount;
    XrUuid* groups;
} XrShareSpacesRecipientGroupsVEXA;
#define XR_TYPE_SHARE_SPACES_INFO_VEXA TESSALY_XR_TYPE(1000290000)
typedef struct XrSpaceGroupUuidFilterInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    /* Stored by value, so unlike the recipient list it needs no separate array and holds exactly
       one group. */
    XrUuid groupUuid;
} XrSpaceGroupUuidFilterInfoVEXA;
typedef struct XR_MAY_ALIAS XrShareSpacesRecipientBaseHeaderVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrShareSpacesRecipientBaseHeaderVEXA;
typedef struct XrShareSpacesInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t spaceCount;
    XrSpace* spaces;
    /* Points to a recipient structure through its common prefix, which allows new kinds of
       recipients without changing this one. The type at the target decides the cast, so an unknown
       type has to be refused and not read as groups. */
    const XrShareSpacesRecipientBaseHeaderVEXA* recipientInfo;
} XrShareSpacesInfoVEXA;
typedef struct XrEventDataShareSpacesCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataShareSpacesCompleteVEXA;
typedef XrResult(XRAPI_PTR* PFN_xrShareSpacesVEXA)(XrSession session, const XrShareSpacesInfoVEXA* info,
                                                    XrAsyncRequestIdQV* requestId);

/* XR_VEXA_colocation_discovery */
#define XR_COLOCATION_DISCOVERY_ALREADY_ADVERTISING_VEXA TESSALY_XR_RESULT(1000571003)
#define XR_COLOCATION_DISCOVERY_ALREADY_DISCOVERING_VEXA TESSALY_XR_RESULT(1000571004)
#define XR_TYPE_EVENT_DATA_START_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA TESSALY_XR_TYPE(1000571020)
#define XR_TYPE_EVENT_DATA_STOP_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA TESSALY_XR_TYPE(1000571021)
#define XR_TYPE_EVENT_DATA_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA TESSALY_XR_TYPE(1000571022)
#define XR_TYPE_EVENT_DATA_START_COLOCATION_DISCOVERY_COMPLETE_VEXA TESSALY_XR_TYPE(1000571023)
#define XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_RESULT_VEXA TESSALY_XR_TYPE(1000571024)
#define XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_COMPLETE_VEXA TESSALY_XR_TYPE(1000571025)
#define XR_TYPE_EVENT_DATA_STOP_COLOCATION_DISCOVERY_COMPLETE_VEXA TESSALY_XR_TYPE(1000571026)
#define XR_MAX_COLOCATION_DISCOVERY_BUFFER_SIZE_VEXA 1024
/* Describes the common form of the completion events: a 64-bit id at byte 16 and a result at byte
   24. The five colocation completions below without extra fields have exactly this layout, so code
   can fill or read them through one shape and set type to tell them apart. The advertisement start
   event is longer and does not fit. */
typedef struct XrEventDataColocationRequestCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataColocationRequestCompleteVEXA;
/* Can arrive many times for one discovery, with the same discoveryRequestId and different
   advertisement ids. The payload is inline, as an event cannot point to memory whose lifetime the
   receiver controls. */
typedef struct XrEventDataColocationDiscoveryResultVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV discoveryRequestId;
    XrUuid advertisementUuid;
    /* Number of valid bytes at the front of buffer, from 0 to 1024. Bytes after it carry no
       meaning, so copy by this length and not by the size of the array. */
    uint32_t bufferSize;
    uint8_t buffer[XR_MAX_COLOCATION_DISCOVERY_BUFFER_SIZE_VEXA];
} XrEventDataColocationDiscoveryResultVEXA;
/* Adds the new advertisement's id to the usual pair. The id starts at byte 28 directly after
   result, ends at 44, and tail padding makes the record 48 bytes. */
typedef struct XrEventDataStartColocationAdvertisementCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV advertisementRequestId;
    XrResult result;
    XrUuid advertisementUuid;
} XrEventDataStartColocationAdvertisementCompleteVEXA;
#define XR_TYPE_COLOCATION_DISCOVERY_START_INFO_VEXA TESSALY_XR_TYPE(1000571010)
#define XR_TYPE_COLOCATION_DISCOVERY_STOP_INFO_VEXA TESSALY_XR_TYPE(1000571011)
#define XR_TYPE_COLOCATION_ADVERTISEMENT_START_INFO_VEXA TESSALY_XR_TYPE(1000571012)
#define XR_TYPE_COLOCATION_ADVERTISEMENT_STOP_INFO_VEXA TESSALY_XR_TYPE(1000571013)
typedef struct XrColocationDiscoveryStartInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrColocationDiscoveryStartInfoVEXA;
typedef struct XrColocationDiscoveryStopInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrColocationDiscoveryStopInfoVEXA;
/* The payload is copied from caller memory and limited by the 1024 bytes that a discovery result
   can carry. Check bufferSize against that constant before sending; a larger payload would not fit
   the event on the other side. */
typedef struct XrColocationAdvertisementStartInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    uint32_t bufferSize;
    uint8_t* buffer;
} XrColocationAdvertisementStartInfoVEXA;
typedef struct XrColocationAdvertisementStopInfoVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
} XrColocationAdvertisementStopInfoVEXA;
typedef struct XrEventDataStartColocationDiscoveryCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV discoveryRequestId;
    XrResult result;
} XrEventDataStartColocationDiscoveryCompleteVEXA;
/* Reports the end of a running discovery under the id of the start call. The stop event below has
   the stop call's own id, so ending a discovery on request involves two ids, and a receiver should
   not release its state for one on seeing the other. */
typedef struct XrEventDataColocationDiscoveryCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV discoveryRequestId;
    XrResult result;
} XrEventDataColocationDiscoveryCompleteVEXA;
typedef struct XrEventDataStopColocationDiscoveryCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataStopColocationDiscoveryCompleteVEXA;
typedef struct XrEventDataStopColocationAdvertisementCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV requestId;
    XrResult result;
} XrEventDataStopColocationAdvertisementCompleteVEXA;
/* The counterpart for advertisements: it uses the start call's id, whereas the stop completion
   above uses the id from xrStopColocationAdvertisementVEXA. */
typedef struct XrEventDataColocationAdvertisementCompleteVEXA {
    XrStructureType type;
    const void* XR_MAY_ALIAS next;
    XrAsyncRequestIdQV advertisementRequestId;
    XrResult result;
} XrEventDataColocationAdvertisementCompleteVEXA;
/* The id written here marks the whole life of the discovery: its start, its results and its
   completion. Keep it until the completion event, not just until the start is confirmed. */
typedef XrResult(XRAPI_PTR* PFN_xrStartColocationDiscoveryVEXA)(XrSession session,
                                                                 const XrColocationDiscoveryStartInfoVEXA* info,
                                                                 XrAsyncRequestIdQV* discoveryRequestId);
/* Names no discovery to stop, only the session, so it concerns the session's current one. The id
   it returns belongs to the stop request itself. */
typedef XrResult(XRAPI_PTR* PFN_xrStopColocationDiscoveryVEXA)(XrSession session,
                                                                const XrColocationDiscoveryStopInfoVEXA* info,
                                                                XrAsyncRequestIdQV* requestId);
typedef XrResult(XRAPI_PTR* PFN_xrStartColocationAdvertisementVEXA)(
    XrSession session, const XrColocationAdvertisementStartInfoVEXA* info, XrAsyncRequestIdQV* advertisementRequestId);
typedef XrResult(XRAPI_PTR* PFN_xrStopColocationAdvertisementVEXA)(XrSession session,
                                                                    const XrColocationAdvertisementStopInfoVEXA* info,
                                                                    XrAsyncRequestIdQV* requestId);

#ifdef __cplusplus
} /* extern "C" */

/* These checks run in C++ builds only and cost nothing at run time. They describe a 64-bit build,
   where the next pointer starts at byte 8 and is 8 bytes long. If one fails after an edit, restore
   the layout and do not adjust the number, since separately built programs rely on it. */
static_assert(sizeof(XrNegotiateLoaderInfo) == 40, "loader info record is 40 bytes");
static_assert(sizeof(XrNegotiateRuntimeRequest) == 40, "runtime request record is 40 bytes");
/* 16 bytes of header, 8 of handle and 3992 of text give 4016, the full size of the core
   XrEventDataBuffer. This is the largest event here, so it marks the upper limit for new ones. */
static_assert(sizeof(XrEventDataVirtualKeyboardCommitTextVEXA) == 4016, "commit-text event is 4016 bytes");
static_assert(sizeof(XrEventDataVirtualKeyboardBackspaceVEXA) == 24, "keyboard events are 24 bytes");
static_assert(sizeof(XrEventDataDisplayRefreshRateChangedQV) == 24, "refresh-rate event is 24 bytes");
static_assert(sizeof(XrEventDataUserPresenceChangedEXT) == 32, "user-presence event is 32 bytes");
static_assert(sizeof(XrEventDataDynamicObjectTrackerResultVEXA) == 32, "tracker result events are 32 bytes");
/* Checks an offset and not a size: the id must follow the header directly, with nothing inserted
   before it. */
static_assert(offsetof(XrSystemHeadsetIdPropertiesVEXA, id) == 16, "headset id at byte 16");
/* The sum is 16 for the header, 8 for the request id, 4 for result, 4 of padding, 8 for the space
   and 16 for the uuid. Moving result behind the uuid would keep the size at 56 while changing
   offsets, so a passing check does not prove that the order is intact. */
static_assert(sizeof(XrEventDataSpatialAnchorCreateCompleteQV) == 56, "anchor-created event is 56 bytes");
static_assert(sizeof(XrEventDataSpaceSetStatusCompleteQV) == 64, "status-set event is 64 bytes");
static_assert(sizeof(XrEventDataSpaceQueryResultsAvailableQV) == 24, "query results-available event is 24 bytes");
static_assert(sizeof(XrEventDataSpaceQueryCompleteQV) == 32, "query complete event is 32 bytes");
static_assert(sizeof(XrEventDataColocationRequestCompleteVEXA) == 32, "colocation completion events are 32 bytes");
/* The fields end at 16 + 8 + 16 + 4 + 1024 = 1068 bytes, and alignment to 8 rounds this up to
   1072. */
static_assert(sizeof(XrEventDataColocationDiscoveryResultVEXA) == 1072, "colocation discovery result is 1072 bytes");
static_assert(sizeof(XrEventDataStartColocationAdvertisementCompleteVEXA) == 48, "advertisement start event is 48 bytes");
static_assert(sizeof(XrEventDataSpaceSaveCompleteQV) == 64, "save complete event is 64 bytes");
static_assert(sizeof(XrEventDataSpaceEraseCompleteQV) == 64, "erase complete event is 64 bytes");
static_assert(sizeof(XrEventDataSpaceListSaveCompleteQV) == 32, "list save event is 32 bytes");
static_assert(sizeof(XrEventDataSpacesSaveResultVEXA) == 32, "spaces save result is 32 bytes");
static_assert(sizeof(XrEventDataSpacesEraseResultVEXA) == 32, "spaces erase result is 32 bytes");
static_assert(sizeof(XrEventDataSpaceDiscoveryResultsAvailableVEXA) == 24, "discovery results event is 24 bytes");
static_assert(sizeof(XrEventDataSpaceDiscoveryCompleteVEXA) == 32, "discovery complete event is 32 bytes");
static_assert(sizeof(XrEventDataSpaceShareCompleteQV) == 32, "share complete event is 32 bytes");
static_assert(sizeof(XrEventDataShareSpacesCompleteVEXA) == 32, "group share event is 32 bytes");
static_assert(sizeof(XrEventDataStopColocationAdvertisementCompleteVEXA) == 32, "colocation stop event is 32 bytes");
/* An array stride and not an event size. Callers allocate entries of 24 bytes and the runtime
   writes them one after another, so a different size on either side would misplace everything
   after the first entry. */
static_assert(sizeof(XrSpaceQueryResultQV) == 24, "query result entry is 24 bytes");
#endif

#endif /* TESSALY_OPENXR_H_ */
