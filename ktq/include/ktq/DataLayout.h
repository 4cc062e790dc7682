// Data layouts: the self-describing payload of a record's content block. A
// layout holds typed fields (data pieces): the fixed-size ones are packed into
// a fixed area that ends with an index of {u32 offset, u32 size} pairs, one per
// variable-size field, whose bytes follow as the variable data.
//
// A layout is declared either as an object whose members are its pieces,
//   struct Config : AutoDataLayout {
//     DataPieceValue<uint32_t> width{"width"};
//     DataPieceString name{"name"};
//     AutoDataLayoutEnd end;
//   };
// or piece by piece in a ManualDataLayout. Declarations are serialised by one
// process-wide lock, held from the opening of a declaration until it closes.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ktq/RecordFormat.h"

namespace ktq {

class DataPiece;
template <typename T, size_t N>
struct MatrixND;
namespace internal {
class DataLayouter;
}

// The kind of a data piece, one byte.
enum class DataPieceType : uint8_t {
  Undefined = 0,
  Value = 1,      // one value of an element type
  Array = 2,      // a fixed count of values
  Vector = 3,     // any number of values
  String = 4,     // a text
  StringMap = 5,  // a map from texts to values
  Count
};

// Which members a layout's JSON description holds. The default values are
// those with which record formats store layout descriptions.
struct JsonFormatProfileSpec {
  bool metadataRoot = false;    // root member "metadata" instead of "data_layout"
  bool pretty = false;          // indented text
  bool writeValue = false;      // "value": the field's current value
  bool writeName = true;        // "name"
  bool writeType = true;        // "type"
  bool shortTypeNames = false;  // "type" without its leading "DataPiece"
  bool writeIndex = true;       // "offset" or "index", and arrays' "size"
  bool writeDefault = true;     // "default"
  bool writeTags = true;        // "tags"
  bool writeProperties = true;  // "properties"
  bool writeRequired = true;    // "required"
};

// The JSON object of one field being built, with its document's allocator.
struct JsonWrapper {
  rapidjson::Value& value;
  rapidjson::Document::AllocatorType& alloc;

  // Appends the member `name` (a literal, referenced) with a copy of `text`.
  void addMember(const char* name, const std::string& text) {
    value.AddMember(rapidjson::StringRef(name), rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), alloc),
                    alloc);
  }
  // Appends the member `name` (a literal, referenced) with `member`.
  void addMember(const char* name, rapidjson::Value& member) { value.AddMember(rapidjson::StringRef(name), member, alloc); }
  // Appends the member `name` with the JSON value of one element.
  template <typename T>
  void addMember(const char* name, const T& element);
  // The JSON value of a matrix: an array of its rows, each an array of numbers.
  template <typename T, size_t N>
  rapidjson::Value jValue(const MatrixND<T, N>& matrix);
};

class DataLayout {
 public:
  // The fixed size of every variable-size piece.
  static constexpr size_t kVariableSize = static_cast<size_t>(-2);
  // The offset of a piece that has no place in the layout it reads from.
  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  virtual ~DataLayout();
  DataLayout(const DataLayout&) = delete;
  DataLayout& operator=(const DataLayout&) = delete;

  // Gives the fixed-size pieces consecutive offsets and the variable-size
  // pieces their index positions, sizes the fixed area and forgets any mapping.
  void initLayout();

  // Bytes of variable data the staged values need.
  size_t getVarDataSizeNeeded() const;
  // Writes the staged variable data at `destination` (room for
  // getVarDataSizeNeeded() bytes) and fills the index.
  void collectVariableDataAndUpdateIndex(void* destination);
  // The variable-data size that the index in the fixed area announces.
  size_t getVarDataSizeFromIndex() const;

  // Maps this layout's pieces onto `target`'s; reads then use `target`'s
  // buffers. Returns whether every required piece was found.
  bool mapLayout(DataLayout& target);
  // Maps one list of pieces onto another; false when a required piece of
  // `pieces` found no match in `targetPieces`.
  static bool mapPieces(const std::vector<DataPiece*>& pieces, const std::vector<DataPiece*>& targetPieces);

  // A layout rebuilt from its JSON description: a ManualDataLayout owning a
  // piece for each described field whose type is known and whose size a
  // record can hold (warnings for the rest). Its fixed buffer stays empty
  // until a record is read or written through it.
  static std::unique_ptr<DataLayout> makeFromJson(const std::string& json);

  // The most bytes a record's payload can hold: a record's size, its header
  // included, is a 32-bit number.
  static constexpr size_t kMaxRecordPayloadSize = 0xFFFFFFFFu - 32;

  // The data layout block this layout fills: of its fixed size when it has
  // no variable-size piece, else of unknown size.
  ContentBlock getContentBlock() const;

  // The JSON description of the layout.
  std::string asJson(const JsonFormatProfileSpec& profile = {}) const;

  // Text dumps of every piece, fixed-size pieces first.
  void printLayout(std::ostream& out, const std::string& indent = "") const;
  void printLayoutCompact(std::ostream& out, const std::string& indent = "") const;

  // The fixed area: fixed-size values, then the index.
  std::vector<int8_t>& getFixedData() { return fixedBuffer_; }
  const std::vector<int8_t>& getFixedData() const { return fixedBuffer_; }
  // The size the fixed area must have.
  size_t getFixedDataSizeNeeded() const { return fixedAreaSize_; }
  // True while a layout whose fixed buffer is reserved on demand holds no record.
  bool isFixedBufferPending() const { return fixedBufferOnDemand_ && fixedBuffer_.empty(); }
  // The variable data of the record last read into this layout.
  std::vector<int8_t>& getVarData() { return variableBuffer_; }
  const std::vector<int8_t>& getVarData() const { return variableBuffer_; }

  const std::vector<DataPiece*>& getFixedPieces() const { return fixedPieces_; }
  const std::vector<DataPiece*>& getVariablePieces() const { return variablePieces_; }
  DataLayout* getMappedLayout() const { return mappedLayout_; }
  bool getRequiredPiecesMapped() const { return requiredPiecesMapped_; }
  // The last layout of the mapping chain: the one holding the buffers.
  const DataLayout& getReadingLayout() const;
  DataLayout& getReadingLayout();

 protected:
  DataLayout() = default;
  // Takes a piece out of this layout's lists (a piece refused while declaring).
  void forgetPiece(const DataPiece* piece);

  // When set, laying out sizes the fixed area without reserving the fixed
  // buffer: a layout read from a description holds no record yet, and its
  // buffer grows with the bytes of the record read into it.
  bool fixedBufferOnDemand_ = false;

 private:
  friend class internal::DataLayouter;
  friend class DataPiece;

  std::vector<DataPiece*> fixedPieces_;
  std::vector<DataPiece*> variablePieces_;
  std::vector<int8_t> fixedBuffer_;
  size_t fixedAreaSize_ = 0;
  std::vector<int8_t> variableBuffer_;
  bool requiredPiecesMapped_ = true;
  DataLayout* mappedLayout_ = nullptr;
  // Owns the layouter's lock while this layout's declaration is open, so that
  // a declaration ended by an exception gives the lock back.
  std::unique_lock<std::mutex> declarationLock_;
};

// Base of layouts whose pieces are members: opens the declaration.
class AutoDataLayout : public DataLayout {
 public:
  AutoDataLayout();
};

// Last member of an AutoDataLayout: closes the declaration.
class AutoDataLayoutEnd {
 public:
  AutoDataLayoutEnd();
};

// A layout whose pieces it owns, added while its declaration is open.
class ManualDataLayout : public DataLayout {
 public:
  ManualDataLayout();
  // The layout of a JSON description (see DataLayout::makeFromJson). The
  // offsets and index positions in the text are not read: the fields are laid
  // out again in their listed order.
  explicit ManualDataLayout(const std::string& json);
  ~ManualDataLayout() override;

  // Takes ownership of a piece declared into this layout.
  DataPiece* add(std::unique_ptr<DataPiece> piece);
  // Closes the declaration and lays the layout out.
  void endLayout();

 private:
  std::vector<std::unique_ptr<DataPiece>> ownedPieces_;
  bool declaring_ = false;
};

namespace internal {

// The process-wide registry of the layout being declared.
class DataLayouter {
 public:
  static DataLayouter& get();

  // The label, behind the label prefix and "/" when a prefix is set.
  std::string dataLayoutPieceLabel(const std::string& label) const;
  // Adds the piece to the layout being declared and returns that layout. Ends
  // the process when no declaration is open.
  DataLayout& registerDataPiece(DataPiece* piece);

  // Opens a declaration of `layout`, waiting for the lock.
  void startLayout(DataLayout& layout);
  // Lays out the layout being declared and gives the lock back.
  void endLayout();

 private:
  friend class ::ktq::DataLayout;
  DataLayouter() = default;

  std::mutex mutex_;
  DataLayout* currentLayout_ = nullptr;
  std::string labelPrefix_;
};

// "DataPieceString" for strings, else the kind's name, "<", the element type name and ">".
std::string makePieceName(DataPieceType type, const std::string& elementTypeName);
std::string makePieceName(const std::string& kindName, const std::string& elementTypeName);
const char* pieceTypeName(DataPieceType type);

}  // namespace internal

// Adds the member `name` as an object of the map's entries; nothing for an empty map.
void serializeStringRefMap(const std::map<std::string, std::string>& m, JsonWrapper& rj, const char* name);

// The document as compact JSON text, without spaces or line breaks.
std::string jDocumentToJsonString(const rapidjson::Document& document);
// The document as indented JSON text, four spaces per level.
std::string jDocumentToJsonStringPretty(const rapidjson::Document& document);

}  // namespace ktq
