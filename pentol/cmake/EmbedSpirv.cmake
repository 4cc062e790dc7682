# Writes OUTPUT, a C++ source holding the SPIR-V module INPUT as the 4-byte
# aligned array vexa::pentol::gfx::shaders::PROGRAM::STAGE::kData with its byte
# count kSize (Vulkan reads shader code as 32-bit words).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "#include \"pentol/src/rendering/embedded_shaders.h\"\nnamespace vexa::pentol::gfx::shaders::${PROGRAM}::${STAGE} {\nalignas(4) const unsigned char kData[] = {\n${bytes}};\nconst std::size_t kSize = ${size};\n}\n")
