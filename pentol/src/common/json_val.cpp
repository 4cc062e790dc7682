/*
 * Implements a tagged JSON value whose payloads sit in separate members, with the type tag
 * deciding which one counts. Reads of the wrong type give an empty or zero value instead of
 * failing, and writes through a key or an append turn a null value into the container needed.
 * Moves go through one routine that empties the source, and a shared release step resets the tag
 * and payloads together.
 */
#include "pentol/src/common/json_val.h"

#include <utility>

namespace vexa::pentol::json {

namespace {
// Shared empties let the const accessors return a reference that does not point to a temporary.
const std::string kEmptyString;
const JsonVal::ArrayType kEmptyArray;
const JsonVal::ObjectType kEmptyObject;
}  // namespace

JsonVal::JsonVal(JsonVal&& other) noexcept { assign(std::move(other)); }

JsonVal& JsonVal::operator=(JsonVal&& other) noexcept {
  if (this != &other) {
    assign(std::move(other));
  }
  return *this;
}

JsonVal::~JsonVal() = default;

std::int64_t JsonVal::asInteger() const {
  if (type_ == Integer) return integer_;
  // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (type_ == Real) return static_cast<std::int64_t>(real_);
  return 0;
}

double JsonVal::asReal() const {
  if (type_ == Real) return real_;
  if (type_ == Integer) return static_cast<double>(integer_);
  return 0.0;
}

const std::string& JsonVal::asString() const { return type_ == String ? string_ : kEmptyString; }

const JsonVal::ArrayType& JsonVal::asArray() const { return type_ == Array ? array_ : kEmptyArray; }

// Hands out the member whatever the tag is and leaves the tag alone; push_back is what turns a
// null value into an array.
JsonVal::ArrayType& JsonVal::asArray() { return array_; }

const JsonVal::ObjectType& JsonVal::asObject() const {
  return type_ == Object ? object_ : kEmptyObject;
}

JsonVal& JsonVal::operator[](const std::string& key) {
  if (type_ == Null) {
    type_ = Object;
  }
  if (type_ != Object) {
    return *this;
  }
  // A missing member is inserted as null, so v["a"]["b"] on a null v builds both levels of
  // objects.
  return object_[key];
}

bool JsonVal::contains(const std::string& key) const {
  return type_ == Object && object_.find(key) != object_.end();
}

void JsonVal::push_back(JsonVal value) {
  if (type_ == Null) {
    type_ = Array;
  }
  // On a value that is neither null nor an array, the argument is dropped without a message.
  if (type_ == Array) {
    array_.push_back(std::move(value));
  }
}

void JsonVal::assign(JsonVal&& other) {
  if (this == &other) return;
  // The other value may be a member of this one: move it out first.
  JsonVal taken;
  taken.type_ = other.type_;
  taken.boolean_ = other.boolean_;
  taken.integer_ = other.integer_;
  taken.real_ = other.real_;
  taken.string_ = other.string_;
  taken.array_ = std::move(other.array_);
  taken.object_ = std::move(other.object_);
  other.release();

  // When the other value is nested in this one, as in v = std::move(v["a"]), this call destroys
  // it, so it must not be touched from here on.
  release();
  type_ = taken.type_;
  boolean_ = taken.boolean_;
  integer_ = taken.integer_;
  real_ = taken.real_;
  string_ = std::move(taken.string_);
  array_ = std::move(taken.array_);
  object_ = std::move(taken.object_);
  taken.type_ = Null;
}

JsonVal& JsonVal::operator=(bool value) {
  release();
  type_ = Boolean;
  boolean_ = value;
  return *this;
}

bool JsonVal::operator==(const JsonVal& other) const {
  // Tags are compared first, so Integer 1 and Real 1.0 are unequal.
  if (type_ != other.type_) return false;
  switch (type_) {
    case Null: return true;
    case Boolean: return boolean_ == other.boolean_;
    case Integer: return integer_ == other.integer_;
    case Real: return real_ == other.real_;
    case String: return string_ == other.string_;
    case Array: return array_ == other.array_;
    case Object: return object_ == other.object_;
  }
  return false;
}

void JsonVal::release() {
  type_ = Null;
  boolean_ = false;
  integer_ = 0;
  real_ = 0.0;
  // Swapping with a temporary gives the storage up, whereas clear() may keep the capacity.
  std::string().swap(string_);
  ArrayType().swap(array_);
  ObjectType().swap(object_);
}

}  // namespace vexa::pentol::json
