#include "http/request.hpp"

#include "http/form.hpp"

namespace http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

void Form::add(std::string name, std::string value) {
  Field& field = open();
  field.name = std::move(name);
  field.value = std::move(value);
}

Form::Field& Form::open() {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& field = fields_[size_++];
  field.name.clear();
  field.value.clear();
  field.pending = false;
  return field;
}

std::size_t Form::heldBytes() const {
  std::size_t held = fields_.capacity() * sizeof(Field);
  for (const Field& field : fields_) held += field.name.capacity() + field.value.capacity();
  return held;
}

void Form::trim(std::size_t maxBytes) {
  if (heldBytes() > maxBytes) {
    std::vector<Field>().swap(fields_);
    size_ = 0;
  }
}

const std::string& Form::decoded(Field& field) {
  if (field.pending) {
    decodeEscaped(field.encoded, field.value);
    field.pending = false;
  }
  return field.value;
}

const std::string* Form::first(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (fields_[i].name == name) return &decoded(fields_[i]);
  }
  return nullptr;
}

std::vector<std::string_view> Form::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < size_; ++i) {
    if (fields_[i].name == name) out.push_back(decoded(fields_[i]));
  }
  return out;
}

std::span<const Form::Field> Form::fields() const {
  for (std::size_t i = 0; i < size_; ++i) decoded(fields_[i]);
  return {fields_.data(), size_};
}

std::string_view Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return true;
  }
  return false;
}

}  // namespace http
