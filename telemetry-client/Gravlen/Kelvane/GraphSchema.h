#pragma once
// The schema of the graph store: object types with named fields, plus the
// scalar types those fields may hold. Types are owned by their schema and
// live as long as it; names handed out stay valid as long as the schema.
#include <cstdint>
#include <memory>
#include <vector>

#include <veloxa/Range.h>

namespace orsolo::mobile::kelvane {

class GraphSchema {
 public:
  class Type;

  class Field {
   public:
    virtual ~Field() = default;
    virtual const char* name() const = 0;
    virtual bool isPlural() const = 0;
    // The field's value type, or null when the model names none.
    virtual const Type* type() const = 0;
  };

  class Type {
   public:
    virtual ~Type() = default;
    virtual const char* name() const = 0;
    virtual std::uint32_t typeId() const = 0;
    virtual bool isScalar() const = 0;
    // A new field object owned by the caller, or null.
    virtual std::unique_ptr<Field> fieldForName(veloxa::StringPiece name) const = 0;
    virtual std::vector<const char*> allFieldNames() const = 0;
    virtual bool isFulfilledBy(const Type* type) const = 0;
    virtual bool isFulfilledBy(veloxa::StringPiece name) const = 0;
    virtual bool fulfills(veloxa::StringPiece name) const = 0;
    virtual const Type* fulfillingTypeForName(veloxa::StringPiece name) const = 0;
    virtual bool hasPrimaryKeyField() const = 0;
    // Null when the type has no primary key.
    virtual const char* primaryKeyFieldName() const = 0;
  };

  virtual ~GraphSchema() = default;
  virtual const Type* typeForName(veloxa::StringPiece name) const = 0;
  virtual const Type* typeForId(std::uint32_t id) const = 0;
  virtual std::vector<const char*> allTypeNames() const = 0;
  // The number of object types; scalar types are not counted.
  virtual std::size_t typeSize() const = 0;
  virtual const Type* typeForKnownGeneratedName(veloxa::StringPiece name) const = 0;
};

namespace generated {
// Base of the schemas compiled into the program.
class GeneratedGraphSchema : public GraphSchema {};
}  // namespace generated

}  // namespace orsolo::mobile::kelvane
