#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "pg_values.h"

namespace korvel::pg {
namespace {

// PostgreSQL writes at most 6 dimensions; the cap only keeps hostile input
// from exhausting the stack. A brace deeper than this is read as an
// ordinary character of an unquoted element.
constexpr int kMaxNesting = 100;

inline bool isSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::size_t withoutTrailingSpace(const char* s, std::size_t n) noexcept {
  while (n > 0 && isSpace(s[n - 1])) --n;
  return n;
}

inline bool isNullWord(const char* s, std::size_t n) noexcept { return n == 4 && std::memcmp(s, "NULL", 4) == 0; }

// True at the end of the text. The entry points cut the range at its first
// NUL, so that the scanning loops test one bound.
inline bool atEnd(const char* p, const char* end) noexcept { return p == end; }

inline const char* untilNul(const char* from, const char* end) noexcept {
  const void* nul = std::memchr(from, '\0', static_cast<std::size_t>(end - from));
  return nul ? static_cast<const char*>(nul) : end;
}

// ---- Walking one level -------------------------------------------------------
//
// The elements of a level are read once here, and handed to a visitor:
// visitor.unquoted(text, length) and visitor.quoted(text, length) (the
// quoted element without its quotes and escapes, valid during the call);
// visitor.nested(p, end, depth) for an element that is a level of its own,
// starting after its opening brace, which gives the position after that
// level. The Values of a query's lists and the fields of streams and records
// come from the same walk, so they hold the same elements.

// A quoted element starting after its opening quote. A backslash takes the
// next character as it is; a backslash with nothing after it is dropped, and
// a missing closing quote ends the element at the end of the text. Gives the
// position after the closing quote (or the end).
template <class Visitor>
const char* readQuoted(const char* p, const char* end, Visitor& visitor) {
  const char* start = p;
  std::size_t count = 0;
  bool escaped = false;
  while (!atEnd(p, end) && *p != '"') {
    if (*p == '\\') {
      escaped = true;
      ++p;
      if (atEnd(p, end)) break;
    }
    ++count;
    ++p;
  }
  const char* close = p;
  if (!escaped) {
    visitor.quoted(start, count);
  } else {
    // Escapes are rare (quotes and backslashes inside texts); only then is
    // the element copied, into a stack buffer when it is short.
    char small[256];
    std::unique_ptr<char[]> large;
    char* copy = count <= sizeof small ? small : (large.reset(new char[count]), large.get());
    char* out = copy;
    for (const char* q = start; q < close; ++q) {
      if (*q == '\\' && ++q == close) break;
      *out++ = *q;
    }
    visitor.quoted(copy, static_cast<std::size_t>(out - copy));
  }
  return atEnd(close, end) ? close : close + 1;
}

// The level that starts at p (after its opening brace). Gives the position
// after the level's closing brace (or the end).
template <class Visitor>
const char* walkLevel(const char* p, const char* end, int depth, Visitor& visitor) {
  for (;;) {
    // The end test comes before white space is skipped, so "{ }" holds one
    // empty element, as the server's own reader has it.
    if (atEnd(p, end)) return p;
    if (*p == '}') return p + 1;
    while (!atEnd(p, end) && isSpace(*p)) ++p;
    if (!atEnd(p, end) && *p == '"') {
      p = readQuoted(p + 1, end, visitor);
    } else if (!atEnd(p, end) && *p == '{' && depth < kMaxNesting) {
      p = visitor.nested(p + 1, end, depth + 1);
    } else {
      const char* start = p;
      while (!atEnd(p, end) && *p != ',' && *p != '}') ++p;
      visitor.unquoted(start, static_cast<std::size_t>(p - start));
    }
    if (!atEnd(p, end) && *p == ',') ++p;
  }
}

// Walks a level without looking at its elements: where it ends, and how
// many elements it has.
struct Skipper {
  std::size_t count = 0;
  void unquoted(const char*, std::size_t) { ++count; }
  void quoted(const char*, std::size_t) { ++count; }
  const char* nested(const char* p, const char* end, int depth) {
    ++count;
    Skipper inner;
    return walkLevel(p, end, depth, inner);
  }
};

// ---- Values ----------------------------------------------------------------

Value convertUnquoted(ElementKind kind, const char* s, std::size_t n) {
  if (isNullWord(s, n)) return nullMarker();
  switch (kind) {
    case ElementKind::Boolean: return n > 0 && s[0] == 't' ? yesText() : noText();
    case ElementKind::Bytes: return dataFromBLOB(s, n);
    case ElementKind::Float:
    case ElementKind::Integer: return KorvelNewLiteral(s, n);
    case ElementKind::Timestamp: return newDateFromBuffer(s, withoutTrailingSpace(s, n));
    case ElementKind::Text: break;
  }
  return Value::text(std::string_view(s, n));
}

Value convertQuoted(ElementKind kind, const char* s, std::size_t n) {
  switch (kind) {
    case ElementKind::Bytes: return dataFromBLOB(s, n);
    case ElementKind::Timestamp: return newDateFromBuffer(s, n);
    default: return Value::text(std::string_view(s, n));
  }
}

// The elements of one level as they are parsed: the first few on the stack,
// so that the level's list gets exactly as many slots as it has elements
// (the millions of small arrays a query may hold get no spare ones) without
// a counting pass over the text. Elements that convert to nothing are left
// out of the list.
class ValueCollector {
 public:
  explicit ValueCollector(ElementKind kind) : kind_(kind) {}
  void unquoted(const char* s, std::size_t n) { push(convertUnquoted(kind_, s, n)); }
  void quoted(const char* s, std::size_t n) { push(convertQuoted(kind_, s, n)); }
  const char* nested(const char* p, const char* end, int depth) {
    std::vector<Value> elements;
    const char* after = collectLevel(elements, kind_, p, end, depth);
    push(Value(makeRef<List>(std::move(elements))));
    return after;
  }
  void moveInto(std::vector<Value>& into) {
    into.reserve(into.size() + count_ + more_.size());
    for (std::size_t i = 0; i < count_; ++i) into.push_back(std::move(few_[i]));
    for (Value& element : more_) into.push_back(std::move(element));
  }
  // The level that starts at p (after its opening brace), appended to `into`.
  static const char* collectLevel(std::vector<Value>& into, ElementKind kind, const char* p, const char* end,
                                  int depth) {
    ValueCollector elements(kind);
    const char* after = walkLevel(p, end, depth, elements);
    elements.moveInto(into);
    return after;
  }

 private:
  void push(Value element) {
    if (element.isEmpty()) return;
    if (count_ < few_.size()) few_[count_++] = std::move(element);
    else more_.push_back(std::move(element));
  }
  ElementKind kind_;
  std::array<Value, 8> few_;
  std::size_t count_ = 0;
  std::vector<Value> more_;
};

bool startsArray(const char* from, const char* end) noexcept { return from != nullptr && from < end && *from == '{'; }

// ---- Fields ------------------------------------------------------------------

const FieldCodec& codecOf(ElementKind kind);

// Hands each element to a FieldCodec's callback as the Field of what
// ValueCollector makes of it, leaving out the same ones.
class FieldVisitor {
 public:
  FieldVisitor(ElementKind kind, void (*each)(void*, const Field&), void* context)
      : kind_(kind), each_(each), context_(context) {}

  void unquoted(const char* s, std::size_t n) {
    if (isNullWord(s, n)) return give(Field::null());
    const std::string_view text(s, n);
    switch (kind_) {
      case ElementKind::Boolean: return give(Field::text(n > 0 && s[0] == 't' ? "YES" : "NO"));
      case ElementKind::Bytes: return bytes(s, n);
      case ElementKind::Float:
      case ElementKind::Integer:
        if (isValidUTF8(text)) give(Field::literal(text));
        return;
      case ElementKind::Timestamp: return timestamp(s, withoutTrailingSpace(s, n));
      case ElementKind::Text: break;
    }
    if (isValidUTF8(text)) give(Field::text(text));
  }
  void quoted(const char* s, std::size_t n) {
    switch (kind_) {
      case ElementKind::Bytes: return bytes(s, n);
      case ElementKind::Timestamp: return timestamp(s, n);
      default:
        if (isValidUTF8({s, n})) give(Field::text({s, n}));
    }
  }
  const char* nested(const char* p, const char* end, int depth) {
    Skipper skipper;
    const char* after = walkLevel(p, end, depth, skipper);
    // The nested level's text, from its opening brace, for the element's
    // own walk.
    give(Field::list({p - 1, static_cast<std::size_t>(after - (p - 1))}, &codecOf(kind_), depth));
    return after;
  }

 private:
  void give(const Field& field) { each_(context_, field); }
  void bytes(const char* s, std::size_t n) {
    dataFromBLOBInto(s, n, scratch_);
    give(Field::bytes(scratch_));
  }
  void timestamp(const char* s, std::size_t n) {
    if (const auto micros = microsecondsFromBuffer(s, n)) give(Field::date(*micros, {s, n}, &timestampCodec()));
  }

  ElementKind kind_;
  void (*each_)(void*, const Field&);
  void* context_;
  std::string scratch_;  // the bytes of a bytea element, during its call
};

// The text of a list field, without what follows a NUL, and its depth.
std::string_view listText(const Field& list) {
  const char* from = list.data.data();
  return {from, static_cast<std::size_t>(untilNul(from, from + list.data.size()) - from)};
}

int depthOf(const Field& list) {
  return list.integer > 0 && list.integer <= kMaxNesting ? static_cast<int>(list.integer) : 1;
}

template <ElementKind kKind>
struct ArrayCodec {
  static Value value(const Field& list) {
    const std::string_view text = listText(list);
    std::vector<Value> elements;
    if (startsArray(text.data(), text.data() + text.size()))
      ValueCollector::collectLevel(elements, kKind, text.data() + 1, text.data() + text.size(), depthOf(list));
    return Value(makeRef<List>(std::move(elements)));
  }
  static void forEach(const Field& list, void (*each)(void*, const Field&), void* context) {
    const std::string_view text = listText(list);
    if (!startsArray(text.data(), text.data() + text.size())) return;
    FieldVisitor visitor(kKind, each, context);
    walkLevel(text.data() + 1, text.data() + text.size(), depthOf(list), visitor);
  }
  static std::size_t count(const Field& list) {
    const std::string_view text = listText(list);
    if (!startsArray(text.data(), text.data() + text.size())) return 0;
    Skipper skipper;
    walkLevel(text.data() + 1, text.data() + text.size(), depthOf(list), skipper);
    return skipper.count;
  }
  static constexpr FieldCodec codec{&value, &forEach, &count};
};

const FieldCodec& codecOf(ElementKind kind) {
  switch (kind) {
    case ElementKind::Boolean: return ArrayCodec<ElementKind::Boolean>::codec;
    case ElementKind::Bytes: return ArrayCodec<ElementKind::Bytes>::codec;
    case ElementKind::Float: return ArrayCodec<ElementKind::Float>::codec;
    case ElementKind::Integer: return ArrayCodec<ElementKind::Integer>::codec;
    case ElementKind::Timestamp: return ArrayCodec<ElementKind::Timestamp>::codec;
    case ElementKind::Text: break;
  }
  return ArrayCodec<ElementKind::Text>::codec;
}

}  // namespace

const char* parseIntoArray(List& list, ElementKind kind, const char* from, const char* end) {
  if (!startsArray(from, end)) return from;
  std::vector<Value> elements;
  const char* after = ValueCollector::collectLevel(elements, kind, from + 1, untilNul(from, end), 1);
  list.reserve(list.size() + elements.size());
  for (Value& element : elements) list.append(std::move(element));
  return after;
}

Ref<List> newArrayFromText(ElementKind kind, const char* from, const char* end) {
  std::vector<Value> elements;
  if (startsArray(from, end)) ValueCollector::collectLevel(elements, kind, from + 1, untilNul(from, end), 1);
  return makeRef<List>(std::move(elements));
}

const FieldCodec& arrayCodec(ElementKind kind) { return codecOf(kind); }

}  // namespace korvel::pg
