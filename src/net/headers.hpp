// Headers: an ordered, case-insensitive multimap of HTTP header fields, shared by the server,
// the client and the WebSocket layer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murlow::net {

bool EqualFold(std::string_view a, std::string_view b);

// The media type of a Content-Type value is "application/json" (parameters ignored, any case).
bool JSONMediaType(std::string_view content_type);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace murlow::net
