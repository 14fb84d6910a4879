/*
 * Measures name fields with strnlen, so no scan runs past the field.
 */
#include "common/names.h"

#include <cstring>

std::string name_text(const char* name, size_t field_bytes) {
  return std::string(name, strnlen(name, field_bytes));
}

bool plain_file_name(const char* name, size_t field_bytes) {
  size_t len = strnlen(name, field_bytes);
  // A length of field_bytes means no NUL, which strcmp needs.
  if (len == 0 || len == field_bytes) return false;
  if (std::memchr(name, '/', len) != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}
