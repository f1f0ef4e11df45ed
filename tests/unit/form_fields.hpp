// SPDX-License-Identifier: Apache-2.0
#pragma once
// A form's fields as name and value pairs, in order, for comparing in tests.

#include <string>
#include <utility>
#include <vector>

#include "http/form/form.hpp"

using Fields = std::vector<std::pair<std::string, std::string>>;

inline Fields fieldsOf(const http::Form& form) {
  Fields out;
  for (const auto& field : form.fields()) out.emplace_back(field.name, field.value);
  return out;
}
