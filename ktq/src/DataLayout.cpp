/*
 * Stores the typed fields of a record in two buffers: fixed-size pieces packed back to back,
 * followed by an index of {offset, size} entries that locate the variable-size pieces in the
 * second buffer. Pieces register themselves with the layout being declared as they are
 * constructed, under one process-wide mutex, and closing the declaration assigns their offsets.
 * Reads and writes go to the layout at the end of the mapping chain, so a mapped layout uses its
 * target's buffers with the target's offsets. Layouts can also be written out as JSON or printed.
 */
#include "ktq/DataLayout.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>

#include "ktq/DataPieces.h"
#include "logging/frontend/log_channel.h"

// Fatal reports name this source as the layouts' home.
#define KTQ_DATALAYOUT_SOURCE "ktq/DataLayout"

namespace ktq {

namespace {

// An entry is two 32-bit numbers in the machine's byte order, 8 bytes in all, so offsets and sizes
// in the variable buffer must fit in 32 bits.
constexpr size_t kIndexEntrySize = 2 * sizeof(uint32_t);

// The indented writer, writing NaN and infinities as the literals NaN,
// Infinity and -Infinity like the compact writer does (the pretty writer
// does not pass write flags on to its base).
class PrettyNanWriter : public rapidjson::PrettyWriter<rapidjson::StringBuffer> {
 public:
  explicit PrettyNanWriter(rapidjson::StringBuffer& buffer) : PrettyWriter(buffer) {}

  bool Double(double d) {
    if (std::isfinite(d)) {
      return PrettyWriter::Double(d);
    }
    // The prefix comes first because it writes the separator and indentation and counts the value
    // for its parent; the literal is then put in the stream directly.
    PrettyPrefix(rapidjson::kNumberType);
    for (const char* p = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity"; *p != 0; ++p) {
      os_->Put(*p);
    }
    return true;
  }
};

// Reads the {offset, size} index entry at `position` of a layout with
// `varCount` variable-size pieces; false when the fixed buffer cannot hold the index.
bool readIndexEntry(const DataLayout& layout, size_t position, uint32_t& offset, uint32_t& size) {
  const std::vector<int8_t>& fixed = layout.getFixedData();
  const size_t varCount = layout.getVariablePieces().size();
  if (position >= varCount || fixed.size() < varCount * kIndexEntrySize) {
    return false;
  }
  // The index fills the tail of the fixed buffer: with 40 bytes and 2 variable pieces it starts at
  // byte 24, and position 1 is read from byte 32.
  const int8_t* entry = fixed.data() + fixed.size() - varCount * kIndexEntrySize + position * kIndexEntrySize;
  // Copied byte by byte because the pieces ahead of the index are packed without padding, so an
  // entry may start at an unaligned address.
  std::memcpy(&offset, entry, sizeof(offset));
  std::memcpy(&size, entry + sizeof(offset), sizeof(size));
  return true;
}

}  // namespace

// ---------- DataLayout ----------

DataLayout::~DataLayout() {
  // Owning the lock means this layout is the one being declared, so clearing currentLayout_ cannot
  // disturb another thread's declaration.
  if (declarationLock_.owns_lock()) {
    // A declaration that did not close (a member constructor threw): forget
    // it; the lock itself goes back when declarationLock_ is destroyed.
    internal::DataLayouter::get().currentLayout_ = nullptr;
  }
}

// Packs the fixed pieces in registration order without alignment. Sizes 4, 8 and 1 get offsets 0,
// 4 and 12; with two variable pieces a 16-byte index follows at 13, and the fixed area takes 29
// bytes.
void DataLayout::initLayout() {
  size_t offset = 0;
  for (DataPiece* piece : fixedPieces_) {
    piece->setOffset(offset);
    offset += piece->getPieceSize();
  }
  fixedAreaSize_ = offset + kIndexEntrySize * variablePieces_.size();
  if (!fixedBufferOnDemand_) {
    fixedBuffer_.resize(fixedAreaSize_, 0);
  }
  // For a variable-size piece the offset is its position in the index, not a byte offset.
  for (size_t i = 0; i < variablePieces_.size(); ++i) {
    variablePieces_[i]->setOffset(i);
  }
  variableBuffer_.clear();
  requiredPiecesMapped_ = true;
  // Drops any earlier mapping, so the freshly assigned offsets apply to this layout's own buffers
  // again.
  mappedLayout_ = nullptr;
}

// Searches both lists, so the caller need not know the piece's kind. Offsets are not recomputed,
// so call it before initLayout().
void DataLayout::forgetPiece(const DataPiece* piece) {
  for (std::vector<DataPiece*>* list : {&fixedPieces_, &variablePieces_}) {
    list->erase(std::remove(list->begin(), list->end(), piece), list->end());
  }
}

// Follows mappings to the end: with A mapped to B and B to C, A uses C's buffers. The chain must
// not loop back on itself.
const DataLayout& DataLayout::getReadingLayout() const {
  const DataLayout* layout = this;
  while (layout->mappedLayout_ != nullptr) {
    layout = layout->mappedLayout_;
  }
  return *layout;
}

DataLayout& DataLayout::getReadingLayout() {
  DataLayout* layout = this;
  while (layout->mappedLayout_ != nullptr) {
    layout = layout->mappedLayout_;
  }
  return *layout;
}

// Gives the bytes that the destination of collectVariableDataAndUpdateIndex() must hold; the
// pieces must not change between the two calls.
size_t DataLayout::getVarDataSizeNeeded() const {
  size_t total = 0;
  for (const DataPiece* piece : variablePieces_) {
    total += piece->getVariableSize();
  }
  return total;
}

// Packs the variable-size values into destination in this layout's order and records each place in
// the index of the layout that holds the buffers. Sizes 5, 0 and 3 give the entries {0, 5}, {5, 0}
// and {5, 3}.
void DataLayout::collectVariableDataAndUpdateIndex(void* destination) {
  DataLayout& holder = getReadingLayout();
  const size_t holderVarCount = holder.variablePieces_.size();
  int8_t* write = static_cast<int8_t*>(destination);
  size_t runningOffset = 0;
  for (size_t i = 0; i < variablePieces_.size(); ++i) {
    DataPiece* piece = variablePieces_[i];
    const size_t size = piece->getVariableSize();
    const size_t written = piece->collectVariableData(write, size);
    // The index records the announced size, so a different number of written bytes would leave the
    // entry and the data in disagreement.
    if (written != size) {
      pindle::logging::detail::logFatal(KTQ_DATALAYOUT_SOURCE, __LINE__, nullptr, "Fatal error",
                                        "Failed to collect DataLayout field {}/{}, {} bytes written, {} expected",
                                        piece->getLabel(), piece->getElementTypeName(), written, size);
    }
    write += size;
    // The entry goes to the piece's position in the layout holding the
    // buffers; a piece mapped nowhere there has no entry to update.
    const size_t position = piece->getOffset();
    if (position < holderVarCount && holder.fixedBuffer_.size() >= holderVarCount * kIndexEntrySize) {
      const uint32_t entry[2] = {static_cast<uint32_t>(runningOffset), static_cast<uint32_t>(size)};
      std::memcpy(holder.fixedBuffer_.data() + holder.fixedBuffer_.size() - holderVarCount * kIndexEntrySize +
                      position * kIndexEntrySize,
                  entry, sizeof(entry));
    }
    // Advances even for a piece without an index entry, because its bytes were written to
    // destination all the same.
    runningOffset += size;
  }
}

// Takes the end of the last index entry as the total, which relies on the data being packed in
// index order: a last entry of {5, 3} means 8 bytes. The result is 0 without variable pieces or
// when the fixed buffer does not have exactly the computed size.
size_t DataLayout::getVarDataSizeFromIndex() const {
  const DataLayout& holder = getReadingLayout();
  const size_t varCount = holder.variablePieces_.size();
  if (varCount == 0 || holder.fixedBuffer_.size() != holder.fixedAreaSize_) {
    return 0;
  }
  uint32_t offset = 0;
  uint32_t size = 0;
  if (!readIndexEntry(holder, varCount - 1, offset, size)) {
    return 0;
  }
  return static_cast<size_t>(offset) + size;
}

// Gives each piece the offset of its counterpart in the target. The search resumes just past the
// previous match, so layouts in the same order match at the first try, and two equal pieces facing
// two equal targets take one each.
bool DataLayout::mapPieces(const std::vector<DataPiece*>& pieces, const std::vector<DataPiece*>& targetPieces) {
  size_t searchStart = 0;
  bool result = true;
  for (DataPiece* piece : pieces) {
    const DataPiece* match = nullptr;
    size_t matchPosition = 0;
    for (size_t i = searchStart; i < targetPieces.size() && match == nullptr; ++i) {
      if (piece->isMatch(*targetPieces[i])) {
        match = targetPieces[i];
        matchPosition = i;
      }
    }
    // Wraps around to the targets before the starting point. After a match on the last target this
    // covers the whole list, so a single target can serve several equal pieces.
    const size_t wrapEnd = std::min(searchStart, targetPieces.size());
    for (size_t i = 0; i < wrapEnd && match == nullptr; ++i) {
      if (piece->isMatch(*targetPieces[i])) {
        match = targetPieces[i];
        matchPosition = i;
      }
    }
    if (match != nullptr) {
      piece->setOffset(match->getOffset());
      searchStart = matchPosition + 1;
    } else {
      // The loop goes on after a missing required piece, so that the remaining pieces do not keep
      // offsets from an earlier mapping.
      piece->setOffset(kNotFound);
      if (piece->isRequired()) {
        result = false;
      }
    }
  }
  return result;
}

// Only the address of target is kept, so it must outlive the use of this mapping. Offsets are
// copied as they stand now, so a target that is itself to be mapped must be mapped first. The
// mapping stays in place even when the result is false.
bool DataLayout::mapLayout(DataLayout& target) {
  mappedLayout_ = &target;
  // Both results are computed before they are combined; a short-circuit would skip the variable
  // pieces after a failure in the fixed ones.
  const bool fixedMapped = mapPieces(fixedPieces_, target.fixedPieces_);
  const bool variableMapped = mapPieces(variablePieces_, target.variablePieces_);
  requiredPiecesMapped_ = fixedMapped && variableMapped;
  return requiredPiecesMapped_;
}

ContentBlock DataLayout::getContentBlock() const {
  // Variable-size content makes the total length depend on the values, so the size is known only
  // for a layout without such pieces.
  return ContentBlock(ContentType::DATA_LAYOUT,
                      variablePieces_.empty() ? getFixedDataSizeNeeded() : ContentBlock::kSizeUnknown);
}

// Lists fixed pieces before variable ones, so a mixed declaration order is lost, but the order
// within each kind, on which offsets depend, is kept.
std::string DataLayout::asJson(const JsonFormatProfileSpec& profile) const {
  rapidjson::Document document;
  document.SetObject();
  auto& alloc = document.GetAllocator();
  rapidjson::Value pieces(rapidjson::kArrayType);
  pieces.Reserve(static_cast<rapidjson::SizeType>(fixedPieces_.size() + variablePieces_.size()), alloc);
  for (const auto* list : {&fixedPieces_, &variablePieces_}) {
    for (DataPiece* piece : *list) {
      rapidjson::Value object(rapidjson::kObjectType);
      JsonWrapper wrapper{object, alloc};
      piece->serialize(wrapper, profile);
      // PushBack moves the content out of object, which is why each piece starts with a new one.
      pieces.PushBack(object, alloc);
    }
  }
  document.AddMember(rapidjson::StringRef(profile.metadataRoot ? "metadata" : "data_layout"), pieces, alloc);
  return profile.pretty ? jDocumentToJsonStringPretty(document) : jDocumentToJsonString(document);
}

void DataLayout::printLayout(std::ostream& out, const std::string& indent) const {
  for (const auto* list : {&fixedPieces_, &variablePieces_}) {
    for (const DataPiece* piece : *list) {
      piece->print(out, indent);
    }
  }
}

void DataLayout::printLayoutCompact(std::ostream& out, const std::string& indent) const {
  for (const auto* list : {&fixedPieces_, &variablePieces_}) {
    for (const DataPiece* piece : *list) {
      piece->printCompact(out, indent);
    }
  }
}

// ---------- declarations ----------

AutoDataLayout::AutoDataLayout() { internal::DataLayouter::get().startLayout(*this); }

// Assigns the offsets and releases the mutex, so the layout's pieces must be constructed before
// this object.
AutoDataLayoutEnd::AutoDataLayoutEnd() { internal::DataLayouter::get().endLayout(); }

ManualDataLayout::ManualDataLayout() {
  internal::DataLayouter::get().startLayout(*this);
  // Set only after startLayout() has succeeded, so endLayout() never closes a declaration this
  // object did not open.
  declaring_ = true;
}

// Closes a declaration left open, then destroys the pieces last to first while the layout members
// their destructors look at still exist.
ManualDataLayout::~ManualDataLayout() {
  endLayout();
  while (!ownedPieces_.empty()) {
    ownedPieces_.pop_back();
  }
}

// Takes ownership only. The piece entered the layout's lists in its own constructor, so it must
// have been built during this declaration.
DataPiece* ManualDataLayout::add(std::unique_ptr<DataPiece> piece) {
  ownedPieces_.push_back(std::move(piece));
  return ownedPieces_.back().get();
}

// The flag turns repeated calls into no-ops, so the destructor can call this after the owner
// already has.
void ManualDataLayout::endLayout() {
  if (declaring_) {
    internal::DataLayouter::get().endLayout();
    declaring_ = false;
  }
}

namespace internal {

DataLayouter& DataLayouter::get() {
  static DataLayouter instance;
  return instance;
}

// With the prefix "a" the label "b" becomes "a/b"; without a prefix it stays "b".
std::string DataLayouter::dataLayoutPieceLabel(const std::string& label) const {
  return labelPrefix_.empty() ? label : labelPrefix_ + "/" + label;
}

// Runs inside the piece's constructor, so it stores just the pointer. A piece built with no
// declaration open has no layout to join, which is fatal.
DataLayout& DataLayouter::registerDataPiece(DataPiece* piece) {
  if ((currentLayout_) == nullptr) {
    pindle::logging::detail::logFatal(KTQ_DATALAYOUT_SOURCE, __LINE__, "(currentLayout_) != nullptr", nullptr, "");
  }
  if (piece->getPieceSize() == DataLayout::kVariableSize) {
    currentLayout_->variablePieces_.push_back(piece);
  } else {
    currentLayout_->fixedPieces_.push_back(piece);
  }
  return *currentLayout_;
}

// Waits until another thread's declaration has closed. The mutex is not recursive, so a thread
// must close one declaration before it starts the next.
void DataLayouter::startLayout(DataLayout& layout) {
  std::unique_lock<std::mutex> lock(mutex_);
  currentLayout_ = &layout;
  labelPrefix_.clear();
  // Handing the lock to the layout keeps the mutex held after this function returns, until
  // endLayout() or the layout's destruction.
  layout.declarationLock_ = std::move(lock);
}

void DataLayouter::endLayout() {
  DataLayout* layout = currentLayout_;
  if (layout == nullptr) {
    return;
  }
  layout->initLayout();
  // Must happen before the unlock; afterwards another thread may already have stored its own
  // layout here.
  currentLayout_ = nullptr;
  layout->declarationLock_.unlock();
}

// These names end up in the JSON and are also keys of the piece factory, so changing one makes
// existing descriptions unreadable.
const char* pieceTypeName(DataPieceType type) {
  switch (type) {
    case DataPieceType::Value: return "DataPieceValue";
    case DataPieceType::Array: return "DataPieceArray";
    case DataPieceType::Vector: return "DataPieceVector";
    case DataPieceType::String: return "DataPieceString";
    case DataPieceType::StringMap: return "DataPieceStringMap";
    default: return "undefined";
  }
}

std::string makePieceName(DataPieceType type, const std::string& elementTypeName) {
  // Text is the one kind without an element suffix; a vector of "string" becomes
  // DataPieceVector<string>.
  if (type == DataPieceType::String) {
    return "DataPieceString";
  }
  return makePieceName(pieceTypeName(type), elementTypeName);
}

std::string makePieceName(const std::string& kindName, const std::string& elementTypeName) {
  return kindName + "<" + elementTypeName + ">";
}

}  // namespace internal

// ---------- DataPiece ----------

DataPiece::DataPiece(const std::string& label, DataPieceType type, size_t fixedSize)
    : label_(internal::DataLayouter::get().dataLayoutPieceLabel(label)),
      pieceType_(type),
      fixedSize_(fixedSize),
      offset_(DataLayout::kNotFound),
      layout_(internal::DataLayouter::get().registerDataPiece(this)) {}

// Looks at the layout's lock, so a piece must not outlive its layout.
DataPiece::~DataPiece() {
  // A piece that goes away while its layout is still being declared (its
  // constructor threw, or it was a temporary) leaves the layout's lists, so
  // that closing the declaration never touches it.
  if (layout_.declarationLock_.owns_lock()) {
    auto& list = fixedSize_ == DataLayout::kVariableSize ? layout_.variablePieces_ : layout_.fixedPieces_;
    // If forgetPiece() has already removed the pointer, this erases nothing.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

std::string DataPiece::getTypeName() const { return internal::makePieceName(pieceType_, getElementTypeName()); }

// Decides whether two pieces are the same field for mapPieces(). Offsets, tags and the required
// flag do not count.
bool DataPiece::isMatch(const DataPiece& other) const {
  return pieceType_ == other.pieceType_ && fixedSize_ == other.fixedSize_ && label_ == other.label_ &&
         getElementTypeName() == other.getElementTypeName();
}

// Stricter than isMatch(). As the tag counts are equal, finding each of this piece's tags in the
// other proves the maps equal. The argument must not be null.
bool DataPiece::isSame(const DataPiece* other) const {
  if (!isMatch(*other) || required_ != other->required_ || tags_.size() != other->tags_.size()) {
    return false;
  }
  for (const auto& [name, value] : tags_) {
    auto found = other->tags_.find(name);
    if (found == other->tags_.end() || found->second != value) {
      return false;
    }
  }
  return true;
}

void DataPiece::serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) {
  if (profile.writeName) {
    rj.addMember("name", label_);
  }
  if (profile.writeType) {
    std::string type = getTypeName();
    // Cuts the 9 characters of the common prefix, so DataPieceString is written as String.
    if (profile.shortTypeNames && type.compare(0, 9, "DataPiece") == 0) {
      type.erase(0, 9);
    }
    rj.addMember("type", type);
  }
  if (profile.writeIndex) {
    if (fixedSize_ == DataLayout::kVariableSize) {
      if (offset_ != DataLayout::kNotFound) {
        rj.addMember("index", static_cast<uint32_t>(offset_));
      }
    } else if (isAvailable() || hasPlaceInPendingFixedArea()) {
      // Also written while the fixed buffer is not yet allocated, because the offset is already
      // settled then.
      rj.addMember("offset", static_cast<uint32_t>(offset_));
    }
  }
  if (profile.writeTags) {
    serializeStringRefMap(tags_, rj, "tags");
  }
  if (profile.writeRequired && required_) {
    rj.value.AddMember("required", true, rj.alloc);
  }
}

bool DataPiece::readFixed(void* destination, size_t size) const {
  const std::vector<int8_t>& fixed = layout_.getReadingLayout().getFixedData();
  // Compares size with the room left, since offset_ + size could wrap around. With 16 bytes and
  // offset 12, a read of 4 succeeds and a read of 5 fails.
  if (offset_ == DataLayout::kNotFound || fixed.empty() || offset_ > fixed.size() || size > fixed.size() - offset_) {
    return false;
  }
  if (size > 0) {
    std::memcpy(destination, fixed.data() + offset_, size);
  }
  return true;
}

bool DataPiece::writeFixed(const void* source, size_t size) {
  std::vector<int8_t>& fixed = layout_.getReadingLayout().getFixedData();
  // An on-demand buffer that has not been sized yet is empty, so writing a value returns false;
  // nothing here grows it.
  if (offset_ == DataLayout::kNotFound || offset_ > fixed.size() || size > fixed.size() - offset_) {
    return false;
  }
  if (size > 0) {
    std::memcpy(fixed.data() + offset_, source, size);
  }
  return true;
}

bool DataPiece::hasPlaceInPendingFixedArea() const {
  const DataLayout& reading = layout_.getReadingLayout();
  return reading.isFixedBufferPending() && offset_ != DataLayout::kNotFound &&
         offset_ + fixedSize_ <= reading.getFixedDataSizeNeeded();
}

// Finds the piece's bytes through its index entry. On success data points into the layout's buffer
// and is valid only until that buffer changes size; on failure neither output is touched. With
// emptyIsData an entry of {0, 0} in an empty buffer counts as a present, empty value.
bool DataPiece::locateVarData(const int8_t*& data, size_t& size, bool emptyIsData) const {
  const DataLayout& reading = layout_.getReadingLayout();
  uint32_t entryOffset = 0;
  uint32_t entrySize = 0;
  const std::vector<int8_t>& var = reading.getVarData();
  if ((var.empty() && !emptyIsData) || !readIndexEntry(reading, offset_, entryOffset, entrySize) ||
      static_cast<size_t>(entryOffset) + entrySize > var.size()) {
    return false;
  }
  data = var.data() + entryOffset;
  size = entrySize;
  return true;
}

// ---------- JSON text ----------

void serializeStringRefMap(const std::map<std::string, std::string>& m, JsonWrapper& rj, const char* name) {
  // Names and values are referenced, not copied, so the map must stay unchanged until the document
  // has been written out. An empty map adds no member.
  if (m.empty()) {
    return;
  }
  rapidjson::Value object(rapidjson::kObjectType);
  for (const auto& [key, value] : m) {
    object.AddMember(rapidjson::StringRef(key.c_str(), static_cast<rapidjson::SizeType>(key.size())),
                     rapidjson::StringRef(value.c_str(), static_cast<rapidjson::SizeType>(value.size())), rj.alloc);
  }
  rj.value.AddMember(rapidjson::StringRef(name), object, rj.alloc);
}

std::string jDocumentToJsonString(const rapidjson::Document& document) {
  rapidjson::StringBuffer buffer;
  // Without this flag the writer would stop at the first NaN or infinity and leave the text cut
  // short.
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                    rapidjson::kWriteNanAndInfFlag>
      writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string jDocumentToJsonStringPretty(const rapidjson::Document& document) {
  rapidjson::StringBuffer buffer;
  PrettyNanWriter writer(buffer);
  // Accept() is a template on the writer's type, so it reaches PrettyNanWriter::Double() although
  // that method is not virtual.
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace ktq
