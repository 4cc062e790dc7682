/*
 * Answers lookups on a GraphQL schema held in a FlatBuffers image. The constructor builds scalar
 * and object type objects over the image, all sharing one holder that leads back to the model and
 * to each other. Name lookups are binary searches, so they depend on name order: scalars are
 * sorted here, while object types, field lists and subtype lists must already be sorted in the
 * image. Fields are not built up front; each lookup makes a new one.
 */
#include "GraphQL/InlineGraphSchema.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orsolo::graphql::generated {

namespace {

std::string_view fbView(const flatbuffers::String* s) { return std::string_view(s->c_str(), s->size()); }

// Less-than of NUL-terminated texts.
bool compareRawStr(const char* a, const char* b) { return std::strcmp(a, b) < 0; }

}  // namespace

const InlineGraphSchemaScalarType* FlatbufferTypeHolder::findSchemaScalarType(std::string_view name) const {
  auto it = std::lower_bound(scalarTypes.begin(), scalarTypes.end(), name,
                             [](const auto& t, std::string_view key) { return t->view() < key; });
  // lower_bound gives the first name not below the key, which may be a different, larger one;
  // hence the equality test.
  if (it != scalarTypes.end() && (*it)->view() == name) return it->get();
  return nullptr;
}

const InlineGraphSchemaType* FlatbufferTypeHolder::findSchemaType(std::string_view name) const {
  auto it = std::lower_bound(objectTypes.begin(), objectTypes.end(), name,
                             [](const auto& t, std::string_view key) { return t->view() < key; });
  if (it != objectTypes.end() && (*it)->view() == name) return it->get();
  return nullptr;
}

// The offsets are property numbers arranged by the names they lead to, not by value: with 7 for
// "id" and 2 for "name", a search for "name" passes 7 and returns property 2. The caller owns the
// result, which still refers to the holder and so must not outlive the schema.
std::unique_ptr<GraphSchema::Field> InlineGraphSchemaType::fieldForName(veloxa::StringPiece name) const {
  const auto* offsets = table_->fieldOffsets();
  const auto* properties = holder_->model->properties();
  std::string_view key(name);
  auto nameOf = [&](std::uint16_t n) { return fbView(holder_->model->strings()->Get(properties->Get(n)->nameString())); };
  auto it = std::lower_bound(offsets->begin(), offsets->end(), key,
                             [&](std::uint16_t n, std::string_view k) { return nameOf(n) < k; });
  if (it == offsets->end() || nameOf(*it) != key) return nullptr;
  return std::make_unique<InlineGraphSchemaField>(holder_, properties->Get(*it));
}

std::vector<const char*> InlineGraphSchemaType::allFieldNames() const {
  std::vector<const char*> names;
  const auto* offsets = table_->fieldOffsets();
  names.reserve(offsets->size());
  for (std::uint16_t n : *offsets) names.push_back(holder_->string(holder_->model->properties()->Get(n)->nameString()));
  return names;
}

bool InlineGraphSchemaType::isFulfilledBy(const Type* type) const {
  if (type == this) return true;
  if (type == nullptr) return false;
  // A type object other than this one is matched by name alone.
  return isFulfilledBy(veloxa::StringPiece(type->name()));
}

bool InlineGraphSchemaType::isFulfilledBy(veloxa::StringPiece name) const {
  std::string_view key(name);
  return key == view() || findSubtype(key) != nullptr;
}

// Subtype entries are positions in objectTypes, ordered by the names of the types there. A
// position past the end throws, but only if the search reaches it.
const InlineGraphSchemaType* InlineGraphSchemaType::findSubtype(std::string_view name) const {
  const auto* subtypes = table_->subtypeOffsets();
  auto typeAt = [&](std::uint16_t position) -> const InlineGraphSchemaType* {
    if (position >= holder_->objectTypes.size()) throw std::out_of_range("vector");
    return holder_->objectTypes[position].get();
  };
  auto it = std::lower_bound(subtypes->begin(), subtypes->end(), name,
                             [&](std::uint16_t p, std::string_view k) { return typeAt(p)->view() < k; });
  if (it == subtypes->end()) return nullptr;
  const InlineGraphSchemaType* found = typeAt(*it);
  return found->view() == name ? found : nullptr;
}

// The reverse question: looks up the named type and asks whether this one is it or among its
// subtypes. Unknown and scalar names give false.
bool InlineGraphSchemaType::fulfills(veloxa::StringPiece name) const {
  const InlineGraphSchemaType* other = holder_->findSchemaType(std::string_view(name));
  return other != nullptr && other->isFulfilledBy(this);
}

const GraphSchema::Type* InlineGraphSchemaType::fulfillingTypeForName(veloxa::StringPiece name) const {
  std::string_view key(name);
  if (const auto* sub = findSubtype(key)) return sub;
  if (key == view()) return this;
  return nullptr;
}

bool InlineGraphSchemaType::hasPrimaryKeyField() const { return table_->primaryKeyFieldOffset() != 0xFFFF; }

const char* InlineGraphSchemaType::primaryKeyFieldName() const {
  std::uint16_t n = table_->primaryKeyFieldOffset();
  // 0xFFFF marks a type without a primary key, so it must not be used as a property index.
  if (n == 0xFFFF) return nullptr;
  return holder_->string(holder_->model->properties()->Get(n)->nameString());
}

const char* InlineGraphSchemaField::name() const { return holder_->string(property_->nameString()); }

bool InlineGraphSchemaField::isPlural() const { return (property_->flags() & 0x1) != 0; }

const GraphSchema::Type* InlineGraphSchemaField::type() const {
  // Bit 0x4 decides how typeRef is read: when set, it is a string index naming a scalar; otherwise
  // it is a position in objectTypes, and one out of range gives null.
  if (property_->flags() & 0x4) {
    return holder_->findSchemaScalarType(fbView(holder_->model->strings()->Get(property_->typeRef())));
  }
  std::uint16_t position = property_->typeRef();
  if (position >= holder_->objectTypes.size()) return nullptr;
  return holder_->objectTypes[position].get();
}

InlineGraphSchema::InlineGraphSchema(std::shared_ptr<const std::uint8_t> image) : image_(std::move(image)) {
  holder_.model = flatbuffers::GetRoot<Model>(image_.get());
  std::vector<const char*> scalarNames;
  for (std::uint16_t n : *holder_.model->scalarOffsets()) scalarNames.push_back(holder_.string(n));
  std::sort(scalarNames.begin(), scalarNames.end(), compareRawStr);
  for (const char* name : scalarNames) {
    holder_.scalarTypes.push_back(std::make_unique<InlineGraphSchemaScalarType>(veloxa::StringPiece(name)));
  }
  // Keep the image's order: subtype and field references are positions in this list, and ids are
  // position plus one.
  std::uint32_t id = 1;
  for (const auto* table : *holder_.model->types()) {
    holder_.objectTypes.push_back(std::make_unique<InlineGraphSchemaType>(&holder_, table, id++));
  }
}

const GraphSchema::Type* InlineGraphSchema::typeForName(veloxa::StringPiece name) const {
  std::string_view key(name);
  // Scalars are tried first, so a scalar wins over an object type of the same name.
  if (const auto* scalar = holder_.findSchemaScalarType(key)) return scalar;
  return holder_.findSchemaType(key);
}

const GraphSchema::Type* InlineGraphSchema::typeForId(std::uint32_t id) const {
  // With three object types, ids 1 to 3 map to positions 0 to 2, while 0 and 4 give null. Scalars
  // have no id here.
  if (id == 0 || id > holder_.objectTypes.size()) return nullptr;
  return holder_.objectTypes[id - 1].get();
}

std::vector<const char*> InlineGraphSchema::allTypeNames() const {
  std::vector<const char*> names;
  names.reserve(holder_.scalarTypes.size() + holder_.objectTypes.size());
  for (const auto& t : holder_.scalarTypes) names.push_back(t->name());
  for (const auto& t : holder_.objectTypes) names.push_back(t->name());
  return names;
}

std::unique_ptr<GeneratedGraphSchema> schemaFromFlatbufferData(std::shared_ptr<const std::uint8_t> image) {
  return std::make_unique<InlineGraphSchema>(std::move(image));
}

}  // namespace orsolo::graphql::generated
