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

// ASCII case-insensitive comparison, as header names and tokens compare.
bool equalFold(std::string_view a, std::string_view b);

// RFC 9110 5.6.2: a byte of a token (field names, list items).
bool isTokenChar(unsigned char c);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;
  class ValueRange;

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
  // Every value of name in order, copied.
  std::vector<std::string> values(std::string_view name) const;
  // Every value of name in order, read in place: for loops that only look
  // (no copies, unlike values()). The range refers to this header and to
  // name; both must outlive it, and the header must not change meanwhile.
  ValueRange each(std::string_view name) const;
  // How many values name has.
  size_t count(std::string_view name) const;
  // Moves every field of from to the end of this header, in order, without
  // copying; from is left empty.
  void append(Header&& from);
  // Removes every field whose name the predicate takes, in one pass.
  template <class Pred>
  void delIf(Pred pred);
  // Distinct names in order of first appearance.
  std::vector<std::string> names() const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

class Header::ValueRange {
 public:
  class iterator {
   public:
    iterator(const std::vector<Field>* fields, size_t at, std::string_view name)
        : fields_(fields), at_(at), name_(name) { skip(); }
    const std::string& operator*() const { return (*fields_)[at_].second; }
    iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void skip() {
      while (at_ < fields_->size() && !equalFold((*fields_)[at_].first, name_)) ++at_;
    }
    const std::vector<Field>* fields_;
    size_t at_;
    std::string_view name_;
  };

  ValueRange(const std::vector<Field>& fields, std::string_view name) : fields_(&fields), name_(name) {}
  iterator begin() const { return iterator(fields_, 0, name_); }
  iterator end() const { return iterator(fields_, fields_->size(), name_); }

 private:
  const std::vector<Field>* fields_;
  std::string_view name_;
};

inline Header::ValueRange Header::each(std::string_view name) const { return ValueRange(fields_, name); }

template <class Pred>
void Header::delIf(Pred pred) {
  std::erase_if(fields_, [&](const Field& f) { return pred(std::string_view(f.first)); });
}

// Two list readers, kept apart on purpose: each side's tests pin its
// reading. hasToken splits at commas only, so "a b" is one item matching
// neither "a" nor "b" (the clients and the proxy). hasListToken lets spaces
// and tabs separate items too, so "close x" holds "close" (the server, for
// Connection and Expect). Both ignore ASCII case.

// True when a comma-separated value list holds token, e.g.
// hasToken("keep-alive, Close", "close").
bool hasToken(std::string_view list, std::string_view token);

// True when list holds token as an item separated by commas, spaces or tabs.
bool hasListToken(std::string_view list, std::string_view token);

// Whether a Content-Type value names the media type type (lower case),
// parameters aside: "Text/HTML; charset=utf-8" is "text/html".
bool isMediaType(std::string_view contentType, std::string_view type);

}  // namespace brindlow::http
