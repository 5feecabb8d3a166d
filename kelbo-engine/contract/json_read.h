// Typed reads of service JSON with the rules of a strict decoder: an absent key or a
// literal null leaves the field at its zero value, a value of another type is an error.
// The first error is kept; callers check ok() once after reading every field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelbo-engine/base/json.h"

namespace kelbo::contract {

class JsonReader {
 public:
  // `where` names the object in error texts ("envelope", "keys[1]").
  JsonReader(const base::Json& obj, std::string where);

  void Str(const char* key, std::string& out);
  void Int(const char* key, int64_t& out);
  void Uint(const char* key, uint64_t& out);
  void Real(const char* key, double& out);
  void Bool(const char* key, bool& out);
  void OptInt(const char* key, std::optional<int64_t>& out);
  void OptBool(const char* key, std::optional<bool>& out);
  // The value of an object or list key, or nullptr when absent or null; a value of
  // another kind is an error.
  const base::Json* Object(const char* key);
  const base::Json* Array(const char* key);
  // Any value but null, or nullptr.
  const base::Json* Raw(const char* key);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

 private:
  const base::Json* Find(const char* key);
  void TypeError(const char* key, const char* want, const base::Json& got);

  const base::Json& obj_;
  std::string where_;
  std::string error_;
};

// "object", "string", "number", ... for error texts.
const char* JsonKind(const base::Json& v);

}  // namespace kelbo::contract
