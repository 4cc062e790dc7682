// What the anchor-file reader and writer call outside the anchor store,
// answered inside the fuzz target: the uuid text form, and the environment
// server's view offset, which only the served-entity parser asks for (never
// reached here).
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>

#include "sim_space_data.h"
#include "spatial_anchors/sim_anchor_spaces.h"

namespace tessaly {

namespace utils {
std::string to_string(const AnchorUuid& uuid) { return boost::uuids::to_string(uuid); }
}  // namespace utils

const XrPosefImpl& XrSpaceData::getDefaultViewOffset() { std::abort(); }

}  // namespace tessaly
