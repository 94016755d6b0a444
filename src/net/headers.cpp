/*
 * Keeps header fields as a flat vector of name/value pairs in arrival order and answers every
 * query by scanning all of them with EqualFold. Get returns the earliest match, while Set deletes
 * every matching field and then appends, so the replaced field moves to the end.
 */
#include "net/headers.hpp"

#include <algorithm>

namespace murlow::net {

namespace {
// Folds ASCII letters only; any other byte, including non-ASCII ones, must match exactly.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool JSONMediaType(std::string_view content_type) {
  // Cutting at the first ';' drops the parameters, so " Application/JSON ; charset=utf-8" trims to
  // "Application/JSON" and matches.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return EqualFold(type, "application/json");
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del runs first so that no older value of any case survives, e.g. "content-type" is removed
  // before "Content-Type" is added.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace murlow::net
