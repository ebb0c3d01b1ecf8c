#pragma once
// Header fields in arrival order, names in canonical case ("Content-Type").
// Shared by the server, the clients and the proxy. Lookups are linear: a
// message carries a few dozen fields at most.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlow::http {

// "content-type" -> "Content-Type". Names holding bytes that are not token
// characters (or a space) are returned unchanged.
std::string canonicalName(std::string_view name);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a value; the name is canonicalised.
  void add(std::string_view name, std::string_view value);
  // Replaces every value of name with this one.
  void set(std::string_view name, std::string_view value);
  // Removes every value of name.
  void del(std::string_view name);

  bool has(std::string_view name) const;
  // First value of name, or null.
  const std::string* get(std::string_view name) const;
  // First value of name, or "".
  std::string value(std::string_view name) const;
  // Every value of name in order.
  std::vector<std::string> values(std::string_view name) const;
  // Distinct names in order of first appearance.
  std::vector<std::string> names() const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, as header names and tokens compare.
bool equalFold(std::string_view a, std::string_view b);

// True when a comma-separated value list holds token (ASCII case ignored),
// e.g. hasToken("keep-alive, Close", "close").
bool hasToken(std::string_view list, std::string_view token);

// The media type of a Content-Type value, lower-cased, without parameters:
// "Text/HTML; charset=utf-8" -> "text/html".
std::string mediaType(std::string_view contentType);

}  // namespace brindlow::http
