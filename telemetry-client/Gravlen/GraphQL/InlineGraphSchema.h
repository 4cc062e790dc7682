/*
 * Presents the types of a flatbuffer model as GraphSchema types without copying the model's text.
 * InlineGraphSchema owns a FlatbufferTypeHolder, which in turn owns the scalar and object type
 * objects; object types and fields keep plain pointers to a holder and to their own table in the
 * model. A lookup starts at the schema and yields a type, the type makes field objects on request,
 * and a field leads on to its value type. None of these pointers keeps anything alive, so nothing
 * obtained from a schema may be used once the schema is gone.
 */
#pragma once
// A graph schema read in place from a flatbuffer image of the schema model
// (schema_model.fbs). The image is trusted: it is compiled into the program
// and never verified.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Kelvane/GraphSchema.h"
#include "schema_model_generated.h"

namespace orsolo::graphql::generated {

using orsolo::mobile::kelvane::GraphSchema;
using orsolo::mobile::kelvane::generated::GeneratedGraphSchema;

class InlineGraphSchemaScalarType;
class InlineGraphSchemaType;

// What every type and field object of one schema shares.
struct FlatbufferTypeHolder {
  // Null until assigned; string() dereferences it, so it must be set before any text is asked for.
  const Model* model = nullptr;
  std::vector<std::unique_ptr<InlineGraphSchemaScalarType>> scalarTypes;  // sorted by name
  std::vector<std::unique_ptr<InlineGraphSchemaType>> objectTypes;        // in model order

  // The number is an index into the model's string table and must be below its length. The
  // returned text lies inside the image and is not the caller's to free.
  const char* string(std::uint16_t number) const { return model->strings()->Get(number)->c_str(); }
  const InlineGraphSchemaScalarType* findSchemaScalarType(std::string_view name) const;
  const InlineGraphSchemaType* findSchemaType(std::string_view name) const;
};

class InlineGraphSchemaScalarType : public GraphSchema::Type {
 public:
  // Keeps a view, not a copy: the text must outlive this object and end in a zero byte, since
  // name() hands out the bare data pointer as a C string.
  explicit InlineGraphSchemaScalarType(veloxa::StringPiece name) : name_(name) {}
  const char* name() const override { return name_.data(); }
  // Scalars share the id 0, so an id cannot tell one scalar type from another; their names do.
  std::uint32_t typeId() const override { return 0; }
  bool isScalar() const override { return true; }
  // Scalars have no fields, so code that walks from type to field must be ready for null here.
  std::unique_ptr<GraphSchema::Field> fieldForName(veloxa::StringPiece) const override { return nullptr; }
  std::vector<const char*> allFieldNames() const override { return {}; }
  bool isFulfilledBy(const Type*) const override { return false; }
  bool isFulfilledBy(veloxa::StringPiece) const override { return false; }
  bool fulfills(veloxa::StringPiece) const override { return false; }
  const Type* fulfillingTypeForName(veloxa::StringPiece) const override { return nullptr; }
  bool hasPrimaryKeyField() const override { return false; }
  const char* primaryKeyFieldName() const override { return nullptr; }

  std::string_view view() const { return name_; }

 private:
  veloxa::StringPiece name_;
};

class InlineGraphSchemaType : public GraphSchema::Type {
 public:
  InlineGraphSchemaType(const FlatbufferTypeHolder* holder, const orsolo::graphql::generated::Type* table,
                        std::uint32_t id)
      : holder_(holder), table_(table), id_(id) {}
  const char* name() const override { return table_->typeName()->c_str(); }
  std::uint32_t typeId() const override { return id_; }
  bool isScalar() const override { return false; }
  std::unique_ptr<GraphSchema::Field> fieldForName(veloxa::StringPiece name) const override;
  std::vector<const char*> allFieldNames() const override;
  bool isFulfilledBy(const Type* type) const override;
  bool isFulfilledBy(veloxa::StringPiece name) const override;
  bool fulfills(veloxa::StringPiece name) const override;
  const Type* fulfillingTypeForName(veloxa::StringPiece name) const override;
  bool hasPrimaryKeyField() const override;
  const char* primaryKeyFieldName() const override;

  // Takes the length stored in the image instead of scanning for the terminator.
  std::string_view view() const { return std::string_view(table_->typeName()->c_str(), table_->typeName()->size()); }

 private:
  const InlineGraphSchemaType* findSubtype(std::string_view name) const;

  // Not owned; the holder must keep its address for as long as the type objects that point to it
  // exist.
  const FlatbufferTypeHolder* holder_;
  const orsolo::graphql::generated::Type* table_;
  std::uint32_t id_;
};

class InlineGraphSchemaField : public GraphSchema::Field {
 public:
  InlineGraphSchemaField(const FlatbufferTypeHolder* holder, const Property* property)
      : holder_(holder), property_(property) {}
  const char* name() const override;
  bool isPlural() const override;
  const GraphSchema::Type* type() const override;

 private:
  const FlatbufferTypeHolder* holder_;
  const Property* property_;
};

class InlineGraphSchema : public GeneratedGraphSchema {
 public:
  explicit InlineGraphSchema(std::shared_ptr<const std::uint8_t> image);

  const Type* typeForName(veloxa::StringPiece name) const override;
  const Type* typeForId(std::uint32_t id) const override;
  std::vector<const char*> allTypeNames() const override;
  std::size_t typeSize() const override { return holder_.objectTypes.size(); }
  const Type* typeForKnownGeneratedName(veloxa::StringPiece name) const override { return typeForName(name); }

 private:
  FlatbufferTypeHolder holder_;
  // Keeps the image's bytes alive, because the model and the tables reached through holder_ are
  // read in place.
  std::shared_ptr<const std::uint8_t> image_;
};

// Builds the schema of an image; the image is kept alive by the schema.
std::unique_ptr<GeneratedGraphSchema> schemaFromFlatbufferData(std::shared_ptr<const std::uint8_t> image);

}  // namespace orsolo::graphql::generated
