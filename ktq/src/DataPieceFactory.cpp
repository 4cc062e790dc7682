/*
 * Builds data pieces from type names and rebuilds whole layouts from their JSON description.
 * Static registerers enter a maker for each piece type during start-up. The JSON constructor opens
 * a declaration, has the factory make each described piece, copies its tags and required flag, and
 * closes the declaration. Entries it cannot use are skipped, so a partly unusable description
 * gives a smaller layout.
 */
#include "ktq/DataPieceFactory.h"

#include <rapidjson/document.h>

#include <cstring>

#include "ktq/helpers/JsonReader.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "DataLayout");

namespace ktq {

namespace internal {

// A local static is built on first use, so the table is ready for registerers whatever the order
// of static initialization.
DataPieceFactory& DataPieceFactory::get() {
  static DataPieceFactory sDataPieceValueFactory;
  return sDataPieceValueFactory;
}

// The new piece registers with the current layout as it is constructed, so a declaration must be
// open. An unknown name gives null and registers nothing.
std::unique_ptr<DataPiece> DataPieceFactory::makeDataPiece(const std::string& typeName,
                                                           const DataPiece::MakerBundle& bundle) {
  const auto& makers = get().makers_;
  auto found = makers.find(typeName);
  if (found == makers.end()) {
    return nullptr;
  }
  return std::unique_ptr<DataPiece>(found->second(bundle));
}

namespace {

// The three text pieces first, then the four kinds over every element type.
const DataPieceFactory::Registerer<DataPieceString> sStringPiece(makePieceName(DataPieceType::String, "string"));
const DataPieceFactory::Registerer<DataPieceVector<std::string>> sStringVectorPiece(
    makePieceName(DataPieceType::Vector, "string"));
const DataPieceFactory::Registerer<DataPieceStringMap<std::string>> sStringMapPiece(
    makePieceName(DataPieceType::StringMap, "string"));

// The spelling of T becomes part of the type name and is also pasted into variable names, so it
// must be a single identifier.
#define KTQ_REGISTER_PIECES(T)                                                                       \
  const DataPieceFactory::Registerer<DataPieceValue<T>> sValue_##T("DataPieceValue", #T);           \
  const DataPieceFactory::Registerer<DataPieceArray<T>> sArray_##T("DataPieceArray", #T);           \
  const DataPieceFactory::Registerer<DataPieceVector<T>> sVector_##T("DataPieceVector", #T);        \
  const DataPieceFactory::Registerer<DataPieceStringMap<T>> sStringMap_##T("DataPieceStringMap", #T);
KTQ_FOR_EACH_SCALAR(KTQ_REGISTER_PIECES)
KTQ_FOR_EACH_GEOMETRY(KTQ_REGISTER_PIECES)
#undef KTQ_REGISTER_PIECES

}  // namespace

}  // namespace internal

// Delegating opens the declaration that the pieces below join. It also means the destructor runs
// if the body throws, which closes the declaration again.
ManualDataLayout::ManualDataLayout(const std::string& json) : ManualDataLayout() {
  // Set before the layout is initialized, so that a description yields offsets and sizes without
  // allocating the fixed buffer.
  fixedBufferOnDemand_ = true;
  // A leading UTF-8 byte-order mark is not part of the description.
  static const char kByteOrderMark[] = "\xEF\xBB\xBF";
  const char* text = json.c_str();
  size_t length = json.size();
  if (length >= 3 && std::memcmp(text, kByteOrderMark, 3) == 0) {
    text += 3;
    length -= 3;
  }
  // NaN, Infinity and full-precision doubles, as the layout writer writes them.
  rapidjson::Document document;
  helpers::parseJson(document, text, length);
  if (!document.IsObject()) {
    PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: Not a valid datalayout: '{}'", "document.IsObject()", json);
  } else {
    // Read through a const view: its member iterators compare without C++20's
    // reversed-operator ambiguity.
    const rapidjson::Value& root = document;
    auto node = root.FindMember("data_layout");
    if (!(node != root.MemberEnd() && node->value.IsArray())) {
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: Missing data_layout object",
                         "node != document.MemberEnd() && node->value.IsArray()");
    } else {
      // Bytes of the fixed area so far: fixed values, then an index entry per
      // variable-size piece.
      uint64_t fixedAreaSize = 0;
      for (const auto& piece : node->value.GetArray()) {
        if (!piece.IsObject()) {
          continue;
        }
        auto name = piece.FindMember("name");
        if (!(name != piece.MemberEnd() && name->value.IsString())) {
          PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: name missing",
                             "name != piece.MemberEnd() && name->value.IsString()");
          continue;
        }
        auto type = piece.FindMember("type");
        if (!(type != piece.MemberEnd() && type->value.IsString())) {
          PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: type missing",
                             "type != piece.MemberEnd() && type->value.IsString()");
          continue;
        }
        // Stays 0 when the size is absent or not an unsigned number.
        size_t count = 0;
        auto size = piece.FindMember("size");
        if (size != piece.MemberEnd() && size->value.IsUint()) {
          count = size->value.GetUint();
        }
        const DataPiece::MakerBundle bundle{name->value.GetString(), piece, count};
        const std::string typeName(type->value.GetString(), type->value.GetStringLength());
        std::unique_ptr<DataPiece> pc = internal::DataPieceFactory::makeDataPiece(typeName, bundle);
        if (!pc) {
          PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: Could not build DataLayout type {}", "pc", typeName);
          continue;
        }
        // A variable-size piece takes only its 8-byte index entry from the fixed area.
        const uint64_t pieceSize = pc->getPieceSize() == kVariableSize ? 8 : pc->getPieceSize();
        // fixedAreaSize never exceeds the limit, so the subtraction cannot wrap, whereas adding a
        // huge piece size could. With a limit of 100 and 90 used, a piece of 10 fits and one of 11
        // is refused.
        if (pieceSize > kMaxRecordPayloadSize - fixedAreaSize) {
          PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: DataLayout field {} of {} bytes does not fit in a record",
                             "fixedAreaSize <= kMaxRecordPayloadSize", pc->getLabel(), pc->getPieceSize());
          // The piece joined the layout when it was built, so refusing it means taking it off the
          // lists too; pc then destroys it.
          forgetPiece(pc.get());
          continue;
        }
        fixedAreaSize += pieceSize;
        DataPiece* added = add(std::move(pc));
        auto tags = piece.FindMember("tags");
        if (tags != piece.MemberEnd() && tags->value.IsObject()) {
          for (const auto& tag : tags->value.GetObject()) {
            // Tags with a value other than a string are left out, and the piece itself is kept.
            if (tag.value.IsString()) {
              added->setTag(std::string(tag.name.GetString(), tag.name.GetStringLength()),
                            std::string(tag.value.GetString(), tag.value.GetStringLength()));
            }
          }
        }
        auto required = piece.FindMember("required");
        if (required != piece.MemberEnd() && required->value.IsBool()) {
          added->setRequired(required->value.GetBool());
        }
      }
    }
  }
  // Reached after a failed check as well, so an unusable description still releases the mutex and
  // leaves a layout without pieces.
  endLayout();
  initLayout();
}

// Does not return null for malformed text; the caller gets a layout without pieces instead.
std::unique_ptr<DataLayout> DataLayout::makeFromJson(const std::string& json) {
  return std::make_unique<ManualDataLayout>(json);
}

}  // namespace ktq
