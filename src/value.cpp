/*
 * Holds every kind of column value in one tagged `Value`. Numbers and short texts live inline,
 * while longer texts, byte buffers, lists, dictionaries, records and other objects are heap
 * `Object`s that the value adopts. Records come in two layouts. Plain ones keep an array of Values
 * right after their header. Engine rows, which `RecordBuilder` packs for the default record type,
 * keep field bytes and make their Values only when first asked, through `makeValues`. Text entry
 * points check UTF-8 first and give an empty value on bad input. The `as…` conversions never throw
 * and fall back to zero or false.
 */
#include "korvel/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <new>

#include "korvel/date.h"
#include "korvel/exception.h"
#include "korvel/format.h"

namespace korvel {

// Values outside the listed kinds give "unknown" instead of falling off the switch.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Empty: return "empty";
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Float: return "float";
    case Kind::Double: return "double";
    case Kind::Text: return "text";
    case Kind::Literal: return "literal";
    case Kind::Bytes: return "bytes";
    case Kind::Date: return "date";
    case Kind::List: return "list";
    case Kind::Dictionary: return "dictionary";
    case Kind::Record: return "record";
    case Kind::Object: return "object";
  }
  return "unknown";
}

// The base equality is identity; the text, byte, list, dictionary and record kinds compare
// contents instead.
bool Object::equals(const Object& other) const { return this == &other; }

namespace {

// True when no byte has its high bit set. Whole words are read, the last one
// overlapping the one before, so that the short texts a query yields by the
// million (numbers, names) cost two loads and no loop over bytes.
bool isASCII(const unsigned char* s, std::size_t n) noexcept {
  // For n=13 the loop ORs bytes 0..7 and the final load reads bytes 5..12, so every byte is seen
  // once or twice. The n=8 case reads the same word twice. An empty input gives true.
  if (n >= 8) {
    std::uint64_t any = 0, word;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, s + i, 8);
      any |= word;
    }
    std::memcpy(&word, s + n - 8, 8);
    return ((any | word) & 0x8080808080808080ull) == 0;
  }
  // From 4 to 7 bytes, two overlapping 4-byte loads cover everything; for n=5 they read bytes 0..3
  // and 1..4.
  if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, s, 4);
    std::memcpy(&last, s + n - 4, 4);
    return ((first | last) & 0x80808080u) == 0;
  }
  unsigned any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= s[i];
  return any < 0x80;
}

}  // namespace

// Once the whole-buffer ASCII test fails, this decodes each multi-byte sequence and rejects
// overlong forms, surrogates and code points above 0x10FFFF.
bool isValidUTF8(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  if (isASCII(s, bytes.size())) return true;
  const auto* end = s + bytes.size();
  while (s < end) {
    // Runs of ASCII are by far the common case; test eight bytes at a time.
    while (end - s >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s, 8);
      if (word & 0x8080808080808080ull) break;
      s += 8;
    }
    if (s == end) break;
    unsigned c = *s;
    if (c < 0x80) { ++s; continue; }
    std::size_t need;
    unsigned min;
    // A stray continuation byte (0x80..0xBF) or a lead of 0xF8 or above matches none of the
    // patterns and ends in false.
    if ((c & 0xE0) == 0xC0) { need = 1; min = 0x80; c &= 0x1F; }
    else if ((c & 0xF0) == 0xE0) { need = 2; min = 0x800; c &= 0x0F; }
    else if ((c & 0xF8) == 0xF0) { need = 3; min = 0x10000; c &= 0x07; }
    else return false;
    // A sequence takes need+1 bytes, so a 4-byte lead with only 3 bytes left fails here, before
    // anything past the end is read.
    if (static_cast<std::size_t>(end - s) <= need) return false;
    for (std::size_t i = 1; i <= need; ++i) {
      if ((s[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (s[i] & 0x3F);
    }
    // Overlong forms decode below their minimum. For example, C0 80 decodes to 0, which is under
    // 0x80, so it is refused.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    s += need + 1;
  }
  return true;
}

// ---- Value ----------------------------------------------------------------

Value Value::null() noexcept { Value v; v.r_.big.tag = Tag::Null; return v; }
Value Value::boolean(bool b) noexcept { Value v; v.r_.big.tag = Tag::Boolean; v.r_.big.b = b; return v; }
Value Value::int32(std::int32_t i) noexcept { Value v; v.r_.big.tag = Tag::Int32; v.r_.big.i32 = i; return v; }
Value Value::int64(std::int64_t i) noexcept { Value v; v.r_.big.tag = Tag::Int64; v.r_.big.i64 = i; return v; }
Value Value::float32(float f) noexcept { Value v; v.r_.big.tag = Tag::Float; v.r_.big.f = f; return v; }
Value Value::float64(double d) noexcept { Value v; v.r_.big.tag = Tag::Double; v.r_.big.d = d; return v; }

// Takes over one reference to the object; a null pointer gives the empty value, not a null one.
Value Value::heap(Tag tag, const korvel::Object* adopted) noexcept {
  Value v;
  if (!adopted) return v;
  v.r_.big.tag = tag;
  v.r_.big.obj = adopted;
  return v;
}

// Texts up to kSmallCapacity bytes are copied into the value itself with no allocation; longer
// ones go into a TextObject. The literal flag only changes the tag.
Value Value::makeText(std::string_view bytes, bool literal) {
  if (bytes.size() <= kSmallCapacity) {
    Value v;
    v.r_.small.tag = literal ? Tag::SmallLiteral : Tag::SmallText;
    v.r_.small.length = static_cast<std::uint8_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(v.r_.small.chars, bytes.data(), bytes.size());
    return v;
  }
  return heap(literal ? Tag::Literal : Tag::Text, TextObject::make(bytes));
}

Value Value::text(std::string_view utf8) {
  // Invalid UTF-8 gives the empty value, not an exception, so callers must check the result.
  if (!isValidUTF8(utf8)) return {};
  return makeText(utf8, false);
}
// The caller must guarantee valid UTF-8; nothing here checks it.
Value Value::textUnchecked(std::string_view utf8) { return makeText(utf8, false); }

Value Value::textFromASCII(std::string_view ascii) {
  if (!isASCII(reinterpret_cast<const unsigned char*>(ascii.data()), ascii.size())) return {};
  return makeText(ascii, false);
}

// Each Latin-1 byte becomes the code point of the same number, so the output is always valid UTF-8
// and needs no check. For example, 0xE9 becomes 0xC3 0xA9. The reserve covers the worst case,
// where every byte takes two.
Value Value::textFromLatin1(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size() * 2);
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return makeText(out, false);
}

Value Value::literal(std::string_view utf8) {
  if (!isValidUTF8(utf8)) return {};
  return makeText(utf8, true);
}

Value Value::bytes(const void* data, std::size_t length) {
  return Value(Bytes::make(data, length));
}

// The dynamic type picks the tag, so asList, asRecord and the others find objects that arrive
// through this generic path; any other subclass is tagged Object.
Value Value::object(Ref<korvel::Object> object) {
  korvel::Object* o = object.detach();
  if (auto* l = dynamic_cast<korvel::List*>(o)) return heap(Tag::List, l);
  if (auto* d = dynamic_cast<korvel::Dictionary*>(o)) return heap(Tag::Dictionary, d);
  if (auto* r = dynamic_cast<korvel::Record*>(o)) return heap(Tag::Record, r);
  if (auto* b = dynamic_cast<korvel::Bytes*>(o)) return heap(Tag::Bytes, b);
  if (auto* t = dynamic_cast<korvel::Date*>(o)) return heap(Tag::Date, t);
  if (auto* x = dynamic_cast<TextObject*>(o)) return heap(Tag::Text, x);
  return heap(Tag::Object, o);
}

Value::Value(Ref<korvel::List> list) : Value(heap(Tag::List, list.detach())) {}
Value::Value(Ref<korvel::Dictionary> d) : Value(heap(Tag::Dictionary, d.detach())) {}
Value::Value(Ref<korvel::Record> r) : Value(heap(Tag::Record, r.detach())) {}
Value::Value(Ref<korvel::Bytes> b) : Value(heap(Tag::Bytes, b.detach())) {}
Value::Value(Ref<korvel::Date> d) : Value(heap(Tag::Date, d.detach())) {}

// Small and heap texts, and small and heap literals, report the same kind, so callers never see
// the storage form.
Kind Value::kind() const noexcept {
  switch (r_.big.tag) {
    case Tag::Empty: return Kind::Empty;
    case Tag::Null: return Kind::Null;
    case Tag::Boolean: return Kind::Boolean;
    case Tag::Int32: return Kind::Int32;
    case Tag::Int64: return Kind::Int64;
    case Tag::Float: return Kind::Float;
    case Tag::Double: return Kind::Double;
    case Tag::SmallText:
    case Tag::Text: return Kind::Text;
    case Tag::SmallLiteral:
    case Tag::Literal: return Kind::Literal;
    case Tag::Bytes: return Kind::Bytes;
    case Tag::Date: return Kind::Date;
    case Tag::List: return Kind::List;
    case Tag::Dictionary: return Kind::Dictionary;
    case Tag::Record: return Kind::Record;
    case Tag::Object: return Kind::Object;
  }
  return Kind::Empty;
}

bool Value::isNumber() const noexcept {
  // Relies on the tags from Boolean through Double being contiguous in the Tag enum; reordering it
  // changes this test. Boolean counts as a number.
  return r_.big.tag >= Tag::Boolean && r_.big.tag <= Tag::Double;
}
bool Value::isText() const noexcept {
  Tag t = r_.big.tag;
  return t == Tag::SmallText || t == Tag::SmallLiteral || t == Tag::Text || t == Tag::Literal;
}
bool Value::isLiteral() const noexcept {
  return r_.big.tag == Tag::SmallLiteral || r_.big.tag == Tag::Literal;
}

// Texts are parsed by toBool, and an unparsable text gives false. Every other kind is true when
// its number is nonzero, and non-numeric kinds give 0 from asDouble, so false.
bool Value::asBool() const noexcept {
  if (isText()) {
    try {
      return detail::toBool(Field::of(*this), {});
    } catch (...) {
      return false;
    }
  }
  return asDouble() != 0;
}

// Float and double are cut toward zero, so 2.7 gives 2 and -2.7 gives -2.
std::int64_t Value::asInt64() const noexcept {
  switch (r_.big.tag) {
    case Tag::Boolean: return r_.big.b ? 1 : 0;
    case Tag::Int32: return r_.big.i32;
    case Tag::Int64: return r_.big.i64;
    case Tag::Float: return static_cast<std::int64_t>(r_.big.f);
    case Tag::Double: return static_cast<std::int64_t>(r_.big.d);
    default:
      if (!isText()) return 0;
      // Numbers written as texts (the PostgreSQL backend's literals): the
      // whole number, or the whole part of a decimal one, as the other
      // number kinds give it.
      try {
        // For "12.9" this parse fails, so asDouble gives 12.9 and the cast gives 12.
        return detail::toInt64(Field::of(*this), {}, "int64_t");
      } catch (...) {
        return static_cast<std::int64_t>(asDouble());
      }
  }
}
std::int32_t Value::asInt32() const noexcept { return static_cast<std::int32_t>(asInt64()); }

// Texts that parse to a non-finite number or to a magnitude of 9.2e18 or more give 0. This keeps
// the cast in asInt64's fallback within the int64 range.
double Value::asDouble() const noexcept {
  switch (r_.big.tag) {
    case Tag::Float: return r_.big.f;
    case Tag::Double: return r_.big.d;
    case Tag::Int64: return static_cast<double>(r_.big.i64);
    case Tag::Boolean:
    case Tag::Int32: return static_cast<double>(asInt64());
    default:
      if (!isText()) return 0;
      try {
        const double d = detail::toDouble(Field::of(*this), {});
        return std::isfinite(d) && std::fabs(d) < 9.2e18 ? d : 0;
      } catch (...) {
        return 0;
      }
  }
}

// The view points into this value's own storage or into its TextObject, so it is valid only while
// the value lives. Non-text kinds give an empty view.
std::string_view Value::text() const noexcept {
  switch (r_.big.tag) {
    case Tag::SmallText:
    case Tag::SmallLiteral: return {r_.small.chars, r_.small.length};
    case Tag::Text:
    case Tag::Literal: return static_cast<const TextObject*>(r_.big.obj)->text();
    default: return {};
  }
}

// Only the tag changes from literal to text; the inline characters or the heap object are carried
// over as they are.
Value Value::plainText() const noexcept {
  Value v(*this);
  if (v.r_.big.tag == Tag::SmallLiteral) v.r_.big.tag = Tag::SmallText;
  else if (v.r_.big.tag == Tag::Literal) v.r_.big.tag = Tag::Text;
  return v;
}

// Each typed accessor gives a borrowed pointer for its own tag and null for any other.
const Bytes* Value::asBytes() const noexcept {
  return r_.big.tag == Tag::Bytes ? static_cast<const Bytes*>(r_.big.obj) : nullptr;
}
const Date* Value::asDate() const noexcept {
  return r_.big.tag == Tag::Date ? static_cast<const Date*>(r_.big.obj) : nullptr;
}
const List* Value::asList() const noexcept {
  return r_.big.tag == Tag::List ? static_cast<const List*>(r_.big.obj) : nullptr;
}
const Dictionary* Value::asDictionary() const noexcept {
  return r_.big.tag == Tag::Dictionary ? static_cast<const Dictionary*>(r_.big.obj) : nullptr;
}
const Record* Value::asRecord() const noexcept {
  return r_.big.tag == Tag::Record ? static_cast<const Record*>(r_.big.obj) : nullptr;
}
const korvel::Object* Value::asObject() const noexcept { return isHeap() ? r_.big.obj : nullptr; }

namespace {
// to_chars with no precision gives the shortest text that reads back to the same number. NaN and
// the infinities are spelled out instead.
template <class T>
std::string shortest(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}
}  // namespace

// Inline texts are built from their characters here. Every remaining tag is a heap kind, including
// long text, and is described by its object.
std::string Value::description() const {
  switch (r_.big.tag) {
    case Tag::Empty: return "(nil)";
    case Tag::Null: return "<null>";
    case Tag::Boolean: return r_.big.b ? "true" : "false";
    case Tag::Int32: return std::to_string(r_.big.i32);
    case Tag::Int64: return std::to_string(r_.big.i64);
    case Tag::Float: return shortest(r_.big.f);
    case Tag::Double: return shortest(r_.big.d);
    case Tag::SmallText:
    case Tag::SmallLiteral: return std::string(text());
    default: return r_.big.obj->description();
  }
}

// Kinds must match first, so Int32 5 and Int64 5 differ, and so do a literal and a text with the
// same bytes. Small and heap texts with equal bytes are equal. A double NaN is never equal to
// itself.
bool operator==(const Value& a, const Value& b) {
  using Tag = Value::Tag;
  if (a.kind() != b.kind()) return false;
  switch (a.r_.big.tag) {
    case Tag::Empty:
    case Tag::Null: return true;
    case Tag::Boolean: return a.r_.big.b == b.r_.big.b;
    case Tag::Int32: return a.r_.big.i32 == b.r_.big.i32;
    case Tag::Int64: return a.r_.big.i64 == b.r_.big.i64;
    case Tag::Float: return a.r_.big.f == b.r_.big.f;
    case Tag::Double: return a.r_.big.d == b.r_.big.d;
    case Tag::SmallText:
    case Tag::SmallLiteral:
    case Tag::Text:
    case Tag::Literal: return a.text() == b.text();
    default:
      if (a.r_.big.obj == b.r_.big.obj) return true;
      // Checking the dynamic type here lets each equals override cast its argument to its own
      // type.
      if (typeid(*a.r_.big.obj) != typeid(*b.r_.big.obj)) return false;
      return a.r_.big.obj->equals(*b.r_.big.obj);
  }
}

// ---- Heap kinds -------------------------------------------------------------

namespace {

// Text and byte lengths are stored in 32 bits; anything longer throws length_error instead of
// wrapping.
std::uint32_t checkedLength(std::size_t length, const char* tooLong) {
  if (length > std::numeric_limits<std::uint32_t>::max()) throw std::length_error(tooLong);
  return static_cast<std::uint32_t>(length);
}

// The 32-bit lengths share the 8 bytes after the reference count.
static_assert(sizeof(TextObject) == 16 && sizeof(Bytes) == 16 && sizeof(Record) == 32);

}  // namespace

// A single allocation holds the header, the characters and a terminating NUL, with the characters
// right after the object; "hello" takes 16+5+1 = 22 bytes.
TextObject* TextObject::make(std::string_view text) {
  const std::uint32_t length = checkedLength(text.size(), "Text longer than 4 GiB");
  void* memory = detail::allocateObject(sizeof(TextObject) + length + 1);
  auto* object = ::new (memory) TextObject(length);
  char* chars = reinterpret_cast<char*>(object + 1);
  if (!text.empty()) std::memcpy(chars, text.data(), text.size());
  chars[text.size()] = '\0';
  return object;
}

bool TextObject::equals(const Object& other) const {
  return text() == static_cast<const TextObject&>(other).text();
}

// Unlike text there is no terminator, and the copy is skipped for length 0.
Ref<Bytes> Bytes::make(const void* data, std::size_t length) {
  void* memory = detail::allocateObject(sizeof(Bytes) + checkedLength(length, "Byte buffer longer than 4 GiB"));
  auto* object = ::new (memory) Bytes(static_cast<std::uint32_t>(length));
  if (length) std::memcpy(reinterpret_cast<unsigned char*>(object + 1), data, length);
  return Ref<Bytes>::adopt(object);
}

// For example, the bytes 0x01 0xAB are described as "<01ab>".
std::string Bytes::description() const {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length_ + 2);
  out.push_back('<');
  for (unsigned char c : view()) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  out.push_back('>');
  return out;
}
bool Bytes::equals(const Object& other) const { return view() == static_cast<const Bytes&>(other).view(); }

std::string List::description() const {
  std::string out = "(";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ", ";
    out += items_[i].description();
  }
  out += ")";
  return out;
}
bool List::equals(const Object& other) const { return items_ == static_cast<const List&>(other).items_; }

// An existing key is replaced in place, keeping its position; otherwise the entry is appended.
// Keys stay unique, and lookups are linear.
void Dictionary::set(std::string key, Value value) {
  for (auto& e : entries_) {
    if (e.first == key) { e.second = std::move(value); return; }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// A missing key gives a shared static empty Value, so only contains tells a missing key from a
// stored empty value.
const Value& Dictionary::get(std::string_view key) const noexcept {
  static const Value none;
  for (const auto& e : entries_)
    if (e.first == key) return e.second;
  return none;
}
bool Dictionary::contains(std::string_view key) const noexcept {
  for (const auto& e : entries_)
    if (e.first == key) return true;
  return false;
}

std::string Dictionary::description() const {
  std::string out = "{";
  for (const auto& e : entries_) out += e.first + " = " + e.second.description() + "; ";
  out += "}";
  return out;
}

// Order does not count: with equal sizes and unique keys, finding every entry of this dictionary
// in the other with an equal value is enough.
bool Dictionary::equals(const Object& other) const {
  const auto& o = static_cast<const Dictionary&>(other);
  if (o.entries_.size() != entries_.size()) return false;
  for (const auto& e : entries_) {
    if (!o.contains(e.first) || o.get(e.first) != e.second) return false;
  }
  return true;
}

// Gives -1 when absent and the first match if names repeat.
std::ptrdiff_t KeySet::indexOf(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

std::string KeySet::description() const {
  std::string out = "(";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i) out += ", ";
    out += names_[i];
  }
  return out + ")";
}

Record::Record(std::uint32_t count, Ref<KeySet> keys, bool engineRow)
    : count_(count), engineRow_(engineRow), holdsValues_(false), keys_(std::move(keys)) {}

// One allocation holds the header and then count Values, which are moved out of the caller's array
// and leave it moved-from. values_ points at those inline slots, and a relaxed store is enough
// because nothing else sees the record yet.
Ref<Record> Record::make(Value* values, std::size_t count, Ref<KeySet> keys) {
  static_assert(sizeof(Record) % alignof(Value) == 0);
  if (count >= (std::size_t{1} << 30)) throw std::length_error("Record of more than 2^30 values");
  void* memory = detail::allocateObject(sizeof(Record) + count * sizeof(Value));
  auto* record = ::new (memory) Record(static_cast<std::uint32_t>(count), std::move(keys), false);
  auto* slots = reinterpret_cast<Value*>(record + 1);
  for (std::size_t i = 0; i < count; ++i) new (slots + i) Value(std::move(values[i]));
  record->values_.store(slots, std::memory_order_relaxed);
  return Ref<Record>::adopt(record);
}

namespace {

// These are the kinds whose engine-row fields start with an 8-byte number.
bool hasNumber(Kind kind) {
  switch (kind) {
    case Kind::Boolean:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Float:
    case Kind::Double:
    case Kind::Date:
    case Kind::List: return true;
    default: return false;
  }
}

bool isReal(Kind kind) { return kind == Kind::Float || kind == Kind::Double; }

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr std::size_t alignedTo8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

// Engine rows make their Values lazily in a separate array. If a conversion throws, the Values
// built so far are destroyed and the memory freed. Two threads may race here: the compare-exchange
// publishes only the first array, and a losing thread destroys its own and returns the winner's.
const Value* Record::makeValues() const {
  auto* made = static_cast<Value*>(::operator new(sizeof(Value) * count_));
  std::size_t done = 0;
  try {
    for (; done < count_; ++done) new (made + done) Value(field(done).toValue());
  } catch (...) {
    for (std::size_t i = 0; i < done; ++i) made[i].~Value();
    ::operator delete(made);
    throw;
  }
  // Another thread may have made them meanwhile: the first ones stay.
  const Value* expected = nullptr;
  if (values_.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire))
    return made;
  for (std::size_t i = 0; i < count_; ++i) made[i].~Value();
  ::operator delete(made);
  return expected;
}

// Plain records destroy their inline Values. Engine rows destroy the lazily made array, if any,
// and then every Value that RecordBuilder::add stored among the field bytes.
Record::~Record() {
  if (!engineRow_) {
    auto* slots = reinterpret_cast<Value*>(this + 1);
    for (std::size_t i = 0; i < count_; ++i) slots[i].~Value();
    return;
  }
  if (auto* made = const_cast<Value*>(values_.load(std::memory_order_acquire))) {
    for (std::size_t i = 0; i < count_; ++i) made[i].~Value();
    ::operator delete(made);
  }
  if (!holdsValues_) return;
  const char* bytes = fieldBytes();
  for (std::size_t i = 0; i < count_; ++i) {
    if (!(fieldForms()[i] & Record::kIsValue)) continue;
    // This offset must match RecordBuilder::add, which aligns a Value's start to 8; a previous
    // field ending at 13 puts the Value at 16.
    const std::size_t offset = alignedTo8(i ? fieldEnds()[i - 1] : 0);
    reinterpret_cast<const Value*>(bytes + offset)->~Value();
  }
}

// Gives null when the record has no keys, when the name is absent, or when the key set has more
// names than the record has values.
const Value* Record::find(std::string_view name) const {
  if (!keys_) return nullptr;
  std::ptrdiff_t i = keys_->indexOf(name);
  return (i < 0 || static_cast<std::size_t>(i) >= count_) ? nullptr : &values()[i];
}

// On failure the message lists every column, falling back to index numbers for unnamed ones, for
// example "0, 1".
std::size_t Record::indexOf(std::string_view name) const {
  if (keys_) {
    const std::ptrdiff_t i = keys_->indexOf(name);
    if (i >= 0 && static_cast<std::size_t>(i) < count_) return static_cast<std::size_t>(i);
  }
  std::string columns;
  for (std::size_t i = 0; i < count_; ++i) {
    if (i) columns += ", ";
    columns += columnName(i);
  }
  throw InvalidArgumentException(format("No column '%s' in the record; its columns are %s", std::string(name),
                                        columns.empty() ? std::string("none") : columns));
}

void Record::noSuchColumn(std::size_t i) const {
  throw InvalidArgumentException(format("No column %u in a record of %u columns", static_cast<unsigned>(i),
                                        static_cast<unsigned>(count_)));
}

std::string Record::columnName(std::size_t i) const {
  return keys_ && i < keys_->size() ? (*keys_)[i] : std::to_string(i);
}

std::string Record::description() const {
  std::string out = "{";
  for (std::size_t i = 0; i < count_; ++i) {
    if (i) out += "; ";
    out += (keys_ && i < keys_->size()) ? (*keys_)[i] : std::to_string(i);
    out += " = ";
    out += values()[i].description();
  }
  return out + "}";
}

// Records are equal when they have the same count, the same KeySet or equal name lists, and
// pairwise equal values. Two keyless records pass the key test; a keyless and a keyed one fail it.
bool Record::equals(const Object& other) const {
  const auto& o = static_cast<const Record&>(other);
  if (o.count_ != count_) return false;
  if (keys_.get() != o.keys_.get() && (!keys_ || !o.keys_ || keys_->names() != o.keys_->names()))
    return false;
  for (std::size_t i = 0; i < count_; ++i)
    if (values()[i] != o.values()[i]) return false;
  return true;
}

// ---- Record and list types ----------------------------------------------------

Value RecordType::newWithValues(Value* values, const Ref<KeySet>& keys) const {
  // Turns the shared key names into text Values and hands them to the three-argument form.
  std::vector<Value> names;
  names.reserve(keys->size());
  for (const auto& k : keys->names()) names.push_back(Value::textUnchecked(k));
  return newWithValues(values, names.data(), static_cast<std::uint32_t>(names.size()));
}

// Having no keys to share makes RecordBuilder pass the column names again for every row.
Ref<KeySet> RecordType::keysOf(const Value&) const { return {}; }

// Each call builds a fresh KeySet from the names; the other overload shares one.
Value DefaultRecordType::newWithValues(Value* values, const Value* keys, std::uint32_t count) const {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) names.emplace_back(keys[i].text());
  return Value(Record::make(values, count, makeRef<KeySet>(std::move(names))));
}

Value DefaultRecordType::newWithValues(Value* values, const Ref<KeySet>& keys) const {
  return Value(Record::make(values, keys->size(), keys));
}

Ref<KeySet> DefaultRecordType::keysOf(const Value& record) const {
  const Record* r = record.asRecord();
  return r ? r->keys() : Ref<KeySet>();
}

// A function-local static is built once, and the language makes its first construction
// thread-safe.
const RecordType& defaultRecordType() {
  static const DefaultRecordType type;
  return type;
}

Ref<List> ListType::newList(std::size_t capacityHint) const { return makeRef<List>(capacityHint); }

const ListType& defaultListType() {
  static const ListType type;
  return type;
}

// ---- Record builder ------------------------------------------------------------

RecordBuilder::RecordBuilder(const RecordType& type, std::vector<Value> columnNames)
    : type_(type), names_(std::move(columnNames)), engineRows_(dynamic_cast<const DefaultRecordType*>(&type)) {
  // engineRows_ is set only when the type is a DefaultRecordType. Only then are rows packed; any
  // other type gets plain Values.
  if (names_.size() >= (std::size_t{1} << 30)) throw std::length_error("Record of more than 2^30 values");
  // One KeySet is made up front and shared by every engine row; ends_ and forms_ hold one entry
  // per column.
  if (engineRows_) {
    std::vector<std::string> names;
    names.reserve(names_.size());
    for (const Value& name : names_) names.emplace_back(name.text());
    keys_ = makeRef<KeySet>(std::move(names));
    ends_.resize(names_.size());
    forms_.resize(names_.size());
  }
  values_.reserve(names_.size());
}

// Grows to the largest of 256, what is needed, and twice the old capacity. With capacity 256, 250
// used and 40 more needed, that is max(256, 290, 512) = 512. The 4 GiB check keeps the 32-bit
// field ends valid.
void RecordBuilder::reserveBytes(std::size_t more) {
  if (more <= capacity_ - used_) return;
  if (more > UINT32_MAX - used_) throw std::length_error("Record of more than 4 GiB");
  const std::size_t capacity = std::max({std::size_t{256}, used_ + more, 2 * capacity_});
  auto bytes = std::make_unique<char[]>(capacity);
  if (used_) std::memcpy(bytes.get(), bytes_.get(), used_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

// A field that already carries a Value is stored as one. Otherwise its bytes are an optional
// 8-byte number, an optional 8-byte codec, then the data. The 16 reserved bytes cover both
// prefixes, and the form byte's flags tell a reader which are present.
void RecordBuilder::addField(const Field& field) {
  if (!engineRows_) {
    values_.push_back(field.toValue());
    return;
  }
  if (field.value) return add(*field.value);
  reserveBytes(16 + field.data.size());
  std::uint8_t form = static_cast<std::uint8_t>(field.kind);
  char* out = bytes_.get() + used_;
  if (hasNumber(field.kind)) {
    form |= Record::kHasNumber;
    // Real kinds store the double's bits, and the other number kinds store the integer.
    if (isReal(field.kind)) std::memcpy(out, &field.real, 8);
    else std::memcpy(out, &field.integer, 8);
    out += 8;
  }
  if (field.codec) {
    form |= Record::kHasCodec;
    static_assert(sizeof field.codec == 8);
    std::memcpy(out, &field.codec, 8);
    out += 8;
  }
  if (!field.data.empty()) std::memcpy(out, field.data.data(), field.data.size());
  out += field.data.size();
  used_ = static_cast<std::size_t>(out - bytes_.get());
  nextColumn(form);
}

// Only space is reserved here, 8-aligned with 8 bytes of padding allowed. The Value waits in held_
// with its offset and is constructed only in the final record, because bytes_ is moved with memcpy
// when it grows.
void RecordBuilder::add(const Value& value) {
  if (!engineRows_) {
    values_.push_back(value);
    return;
  }
  reserveBytes(8 + sizeof(Value));
  used_ = alignedTo8(used_);
  held_.emplace_back(static_cast<std::uint32_t>(used_), value);
  used_ += sizeof(Value);
  nextColumn(Record::kIsValue);
}

// Non-engine rows: the first record is built from the names, and its keys, if the type gives any,
// are passed to every later row. values_ is cleared for the next row.
Value RecordBuilder::finish() {
  if (engineRows_) return finishEngineRow();
  const auto count = static_cast<std::uint32_t>(values_.size());
  Value record;
  if (keys_) {
    record = type_.newWithValues(values_.data(), keys_);
  } else {
    record = type_.newWithValues(values_.data(), names_.data(), count);
    // Only the first record is asked for keys to share.
    if (std::exchange(first_, false)) keys_ = type_.keysOf(record);
  }
  values_.clear();
  return record;
}

// The layout is the Record header, count 32-bit field ends, count form bytes, padding to 8, then
// the field bytes; with 3 columns that is 32+15 = 47, rounded up to 48. The counters and held
// Values are reset for the next row, but the byte buffer is kept for reuse.
Value RecordBuilder::finishEngineRow() {
  const std::uint32_t count = column_;
  const std::size_t head = alignedTo8(sizeof(Record) + count * (sizeof(std::uint32_t) + 1));
  void* memory = detail::allocateObject(head + used_);
  auto* record = ::new (memory) Record(count, keys_, true);
  char* fields = static_cast<char*>(memory) + sizeof(Record);
  std::memcpy(fields, ends_.data(), count * sizeof(std::uint32_t));
  std::memcpy(fields + count * sizeof(std::uint32_t), forms_.data(), count);
  char* bytes = static_cast<char*>(memory) + head;
  if (used_) std::memcpy(bytes, bytes_.get(), used_);
  for (auto& [offset, value] : held_) new (bytes + offset) Value(std::move(value));
  record->holdsValues_ = !held_.empty();
  column_ = 0;
  used_ = 0;
  held_.clear();
  return Value(Ref<Record>::adopt(record));
}

// Invalid UTF-8 gives the empty value, as Value::literal does.
Value KorvelNewLiteral(const char* bytes, std::size_t length) {
  return Value::literal(std::string_view(bytes, length));
}

// Turns a literal into plain text; values of any other kind come back unchanged.
Value KorvelUnProxyLiteral(const Value& value) { return value.plainText(); }

}  // namespace korvel
