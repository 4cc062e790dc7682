// The font rasteriser and rectangle packer that Dear ImGui's font atlas calls
// (Debian's ImGui leaves them to Debian's stb), compiled into the runtime from
// the stb sources Debian ships. Inside libSIMULATOR.so they are local
// symbols, so ImGui's calls bind to these copies: an application that carries
// stb_truetype of its own (with another packer context, or none) and exports
// it cannot take the runtime's font build over.

#define STB_RECT_PACK_IMPLEMENTATION
#include <stb_rect_pack.h>
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>
