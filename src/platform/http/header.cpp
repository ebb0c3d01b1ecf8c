/*
 * Stores header fields under canonical names and answers lookups by ASCII case-insensitive name,
 * plus readers for comma lists and media types. add rewrites a name only when it is not already
 * canonical; every lookup scans the fields in order with equalFold.
 */
#include "platform/http/header.h"

#include <algorithm>

#include "platform/base/text.h"

namespace brindlow::http {

namespace {

// Only ASCII capitals change; other bytes, non-ASCII included, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    // A letter at the start or after a hyphen must be upper case and every other letter lower:
    // "Content-type" passes, "content-Type" fails.
    upper = c == '-';
  }
  return true;
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string canonicalName(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenChar(c) && c != ' ') return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // upper reads the byte after its change, and a hyphen never changes, so "x-FORWARDED-for"
    // becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(isCanonical(name) ? std::string(name) : canonicalName(name), std::string(value));
}

void Header::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Header::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalFold(f.first, name); }),
                fields_.end());
}

bool Header::has(std::string_view name) const { return get(name) != nullptr; }

const std::string* Header::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) return &f.second;
  return nullptr;
}

std::string Header::value(std::string_view name) const {
  const std::string* v = get(name);
  return v ? *v : std::string();
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) out.push_back(f.second);
  return out;
}

size_t Header::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& f : fields_) n += equalFold(f.first, name) ? 1 : 0;
  return n;
}

void Header::append(Header&& from) {
  // Names in any Header are already in their stored form.
  if (fields_.empty()) {
    // When this header is empty the whole vector changes hands at once; otherwise the fields are
    // moved one by one after the existing ones.
    fields_.swap(from.fields_);
  } else {
    fields_.reserve(fields_.size() + from.fields_.size());
    for (Field& f : from.fields_) fields_.push_back(std::move(f));
  }
  from.fields_.clear();
}

std::vector<std::string> Header::names() const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (std::find(out.begin(), out.end(), f.first) == out.end()) out.push_back(f.first);
  return out;
}

bool hasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : splitCommas(list))
    if (equalFold(trimHttpSpace(item), token)) return true;
  return false;
}

bool hasListToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    size_t start = i;
    while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') ++i;
    // Requiring i > start skips empty items, so ",, close" still finds "close" and an empty token
    // never matches.
    if (i > start && equalFold(list.substr(start, i - start), token)) return true;
  }
  return false;
}

bool isMediaType(std::string_view contentType, std::string_view type) {
  // Compares the part before the first ';' (the whole value when there is none), trimmed of HTTP
  // whitespace.
  return equalFold(trimHttpSpace(contentType.substr(0, contentType.find(';'))), type);
}

}  // namespace brindlow::http
