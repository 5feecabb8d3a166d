/*
 * Copies typed values out of a JSON object into the caller's variables and remembers the first
 * problem instead of throwing. Reads go through Find, which makes an absent key and a null look
 * the same, and then check the type before converting. The reader holds a reference to the object,
 * and the pointers it hands out point into it, so the JSON must outlive both.
 */
#include "kelbo-engine/contract/json_read.h"

#include <limits>

namespace kelbo::contract {

const char* JsonKind(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::array:
      return "list";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::boolean:
      return "boolean";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

JsonReader::JsonReader(const base::Json& obj, std::string where)
    : obj_(obj), where_(std::move(where)) {
  // Null passes as an object without keys. For any other kind the error is set once, and later
  // reads find nothing.
  if (!obj_.is_object() && !obj_.is_null()) {
    error_ = where_ + " is a " + JsonKind(obj_) + ", not an object";
  }
}

const base::Json* JsonReader::Find(const char* key) {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

// A typical text is "keys[0].valid_from: want integer, got string".
void JsonReader::TypeError(const char* key, const char* want, const base::Json& got) {
  Fail(where_ + "." + key + ": want " + want + ", got " + JsonKind(got));
}

void JsonReader::Str(const char* key, std::string& out) {
  const base::Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return TypeError(key, "string", *v);
  out = v->get<std::string>();
}

void JsonReader::Int(const char* key, int64_t& out) {
  const base::Json* v = Find(key);
  if (!v) return;
  // The parser stores non-negative integers as unsigned, so a plain 10 takes this branch. Values
  // above 2^63 - 1 are refused; a cast would turn them negative.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(where_ + "." + key + ": number out of range");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  // Negative integers pass; a fraction, or even 1.0, is a type error.
  if (!v->is_number_integer()) return TypeError(key, "integer", *v);
  out = v->get<int64_t>();
}

void JsonReader::Uint(const char* key, uint64_t& out) {
  const base::Json* v = Find(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return;
  }
  // An integer that is not stored as unsigned, such as a parsed -1, is reported as a range error,
  // not a type error.
  if (v->is_number_integer()) return Fail(where_ + "." + key + ": number out of range");
  TypeError(key, "unsigned integer", *v);
}

void JsonReader::Real(const char* key, double& out) {
  const base::Json* v = Find(key);
  if (!v) return;
  // Integers are accepted as well and converted to double.
  if (!v->is_number()) return TypeError(key, "number", *v);
  out = v->get<double>();
}

void JsonReader::Bool(const char* key, bool& out) {
  const base::Json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return TypeError(key, "boolean", *v);
  out = v->get<bool>();
}

void JsonReader::OptInt(const char* key, std::optional<int64_t>& out) {
  if (!Find(key)) {
    out.reset();
    return;
  }
  // After a type error `out` holds 0, not nullopt, so ok() must be checked before the value is
  // used.
  int64_t v = 0;
  Int(key, v);
  out = v;
}

void JsonReader::OptBool(const char* key, std::optional<bool>& out) {
  if (!Find(key)) {
    out.reset();
    return;
  }
  bool v = false;
  Bool(key, v);
  out = v;
}

const base::Json* JsonReader::Object(const char* key) {
  const base::Json* v = Find(key);
  if (!v) return nullptr;
  // The caller gets nullptr here too; only ok() tells a wrong kind from an absent key.
  if (!v->is_object()) {
    TypeError(key, "object", *v);
    return nullptr;
  }
  return v;
}

const base::Json* JsonReader::Array(const char* key) {
  const base::Json* v = Find(key);
  if (!v) return nullptr;
  if (!v->is_array()) {
    TypeError(key, "list", *v);
    return nullptr;
  }
  return v;
}

const base::Json* JsonReader::Raw(const char* key) { return Find(key); }

}  // namespace kelbo::contract
