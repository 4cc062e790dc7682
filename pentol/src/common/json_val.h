#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexa::pentol::json {

// The rendering library's small JSON value. One type tag and the payload of
// that type; objects keep their members ordered by key.
class JsonVal {
 public:
  enum Type : std::uint32_t {
    Null = 0,
    Boolean = 1,
    Integer = 2,
    Real = 3,
    String = 4,
    Array = 5,
    Object = 6,
  };
  using ArrayType = std::vector<JsonVal>;
  using ObjectType = std::map<std::string, JsonVal>;

  JsonVal() = default;
  JsonVal(std::nullptr_t) {}
  JsonVal(bool value) : type_(Boolean), boolean_(value) {}
  JsonVal(int value) : type_(Integer), integer_(value) {}
  JsonVal(std::int64_t value) : type_(Integer), integer_(value) {}
  JsonVal(double value) : type_(Real), real_(value) {}
  JsonVal(const char* value) : type_(String), string_(value) {}
  JsonVal(std::string value) : type_(String), string_(std::move(value)) {}
  JsonVal(ArrayType value) : type_(Array), array_(std::move(value)) {}
  JsonVal(ObjectType value) : type_(Object), object_(std::move(value)) {}

  JsonVal(const JsonVal&) = default;
  JsonVal& operator=(const JsonVal&) = default;
  JsonVal(JsonVal&& other) noexcept;
  JsonVal& operator=(JsonVal&& other) noexcept;
  virtual ~JsonVal();

  Type type() const { return type_; }
  bool isNull() const { return type_ == Null; }
  bool isBool() const { return type_ == Boolean; }
  bool isNumber() const { return type_ == Integer || type_ == Real; }
  bool isString() const { return type_ == String; }
  bool isArray() const { return type_ == Array; }
  bool isObject() const { return type_ == Object; }

  // Payload accessors; each answers the type's empty value for another type.
  bool asBool() const { return type_ == Boolean && boolean_; }
  std::int64_t asInteger() const;
  double asReal() const;
  const std::string& asString() const;
  const ArrayType& asArray() const;
  ArrayType& asArray();
  const ObjectType& asObject() const;

  // Member access: a null value first becomes an empty object; an object
  // answers the member (inserting a null one when missing); any other type
  // answers the value itself, unchanged.
  JsonVal& operator[](const std::string& key);

  // Membership test on an object, without inserting; false for other types.
  bool contains(const std::string& key) const;

  // Appends to an array; a null value first becomes an empty array.
  void push_back(JsonVal value);

  // Takes over the other value's type and payload and leaves it null.
  void assign(JsonVal&& other);

  // Makes the value the given boolean, releasing the previous payload.
  JsonVal& operator=(bool value);

  bool operator==(const JsonVal& other) const;

 private:
  void release();

  Type type_ = Null;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  double real_ = 0.0;
  std::string string_;
  ArrayType array_;
  ObjectType object_;
};

}  // namespace vexa::pentol::json
