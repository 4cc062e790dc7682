#pragma once

// Display texts for composition-layer types and spaces, as the tool windows show them.

#include <openxr/openxr.h>

#include <string>

namespace tessaly {

// "Projection", "Quad", "Cylinder (KHR)", ...; the enumerant name for other types.
const char* xrLayerTypeToString(XrStructureType type);
// "View", "Local", "Stage", ... for reference spaces; "XrSpaceData#<handle>" for others.
std::string xrSpaceToString(XrSpace space);

}  // namespace tessaly
