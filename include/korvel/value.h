/// @file
/// Korvel values: the immutable, cheaply shared values that records, lists,
/// messages and notifications are made of.
///
/// A `Value` is a 16-byte handle. Numbers, booleans, the null marker and texts
/// of up to 14 bytes live inside the handle; every other kind lives in a
/// reference-counted heap object that copies of the handle share. Copying a
/// Value never copies text or bytes, so several records may hold the same
/// value at no cost.
///
/// Thread-safety: a Value, and everything it refers to, is immutable once it
/// has been handed to anyone else; reference counts are atomic, so values may
/// be read and copied from several threads at once. The builders (List,
/// Dictionary) may be changed only by the one owner that is filling them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel {

/// The kinds a Value can hold. `Empty` is "no value": an unset record slot or a
/// decoder that gave nothing. `Null` is the process-wide null marker standing
/// for SQL NULL. The two are distinct on purpose.
enum class Kind : std::uint8_t {
  Empty,
  Null,
  Boolean,
  Int32,
  Int64,
  Float,
  Double,
  Text,     ///< UTF-8 text
  Literal,  ///< text to be written into SQL as it stands (see KorvelNewLiteral)
  Bytes,
  Date,
  List,
  Dictionary,
  Record,
  Object,   ///< any other Object subclass (notifications, caller-defined records)
};

/// The kind's name, for messages ("text", "int64", ...).
const char* kindName(Kind kind);

namespace detail {
/// Memory for a heap object: from the thread's ResultArena while one is
/// open, else from the heap. Raises std::bad_alloc.
void* allocateObject(std::size_t bytes);
/// Gives back memory of allocateObject, wherever it came from.
void deallocateObject(void* memory) noexcept;
}  // namespace detail

/// While one lives, the heap objects this thread makes (records, texts,
/// byte buffers, dates, lists) are carved out of large blocks instead of
/// being allocated one by one. Backends open one while they make a result's
/// records: a million rows then cost a few hundred block allocations to make
/// and to release, instead of millions. Objects stay independent values:
/// each is destroyed when its last reference goes, and a block goes back to
/// the system when the last object in it is gone, so a value kept from a
/// result keeps its block (2 MiB at most) alive. Scopes nest; an object may
/// be released on any thread.
class ResultArena {
 public:
  ResultArena() noexcept;
  ~ResultArena();
  ResultArena(const ResultArena&) = delete;
  ResultArena& operator=(const ResultArena&) = delete;

  /// Not for applications: the block being filled and how far.
  struct State;

 private:
  State* state_;
  State* outer_;
};

/// Base of every heap-held value. Reference counted; never copied.
class Object {
 public:
  /// Objects are allocated through allocateObject, so that a result's
  /// objects can share blocks (ResultArena).
  static void* operator new(std::size_t bytes) { return detail::allocateObject(bytes); }
  /// Gives the memory back (to the heap, or to its arena block).
  static void operator delete(void* memory) noexcept { detail::deallocateObject(memory); }
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  /// The text form used by the `%@` placeholder of messages.
  virtual std::string description() const = 0;
  /// Deep equality with another object of the same dynamic type.
  virtual bool equals(const Object& other) const;

  /// Adds a reference.
  void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  /// Drops a reference; the last one deletes the object.
  void release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  /// The number of references now.
  std::uint32_t useCount() const noexcept { return refs_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::uint32_t> refs_{1};
};

/// Intrusive counted reference to an Object subclass. A default Ref is empty.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  /// Takes over one reference that the caller holds (as `new T` gives).
  static Ref adopt(T* object) noexcept { Ref r; r.p_ = object; return r; }
  /// Shares the object, adding a reference.
  static Ref share(T* object) noexcept { if (object) object->retain(); return adopt(object); }
  /// A reference to a derived type's object.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& o) noexcept : p_(o.get()) { if (p_) p_->retain(); }
  /// Another reference to the same object.
  Ref(const Ref& o) noexcept : p_(o.p_) { if (p_) p_->retain(); }
  /// Takes over the other's reference.
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  /// Refers to the other's object instead.
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { if (p_) p_->release(); }

  /// The object, or nullptr.
  T* get() const noexcept { return p_; }
  /// The object.
  T* operator->() const noexcept { return p_; }
  /// The object.
  T& operator*() const noexcept { return *p_; }
  /// True when the reference holds an object.
  explicit operator bool() const noexcept { return p_ != nullptr; }
  /// Gives up the reference without releasing it; the caller owns it.
  T* detach() noexcept { return std::exchange(p_, nullptr); }

  /// A Ref to a list is itself a range, so that
  ///   for (const Value& row : client.query("..."))
  /// keeps the list alive for the whole loop (`*client.query(...)` would not).
  template <class U = T>
  auto begin() const -> decltype(std::declval<const U&>().begin()) { return p_->begin(); }
  /// Past the object's last element.
  template <class U = T>
  auto end() const -> decltype(std::declval<const U&>().end()) { return p_->end(); }

 private:
  T* p_ = nullptr;
};

/// A new object of type T, owned by the returned Ref.
template <class T, class... A>
Ref<T> makeRef(A&&... args) { return Ref<T>::adopt(new T(std::forward<A>(args)...)); }

class List;
class Dictionary;
class Record;
class Bytes;
class Date;

struct Field;
struct FieldCodec;

/// A value: an immutable 16-byte handle (see the top of this file).
class Value {
 public:
  /// An empty value: "nothing".
  Value() noexcept { r_.big.tag = Tag::Empty; }
  /// Another handle to the same value.
  Value(const Value& o) noexcept : r_(o.r_) { if (isHeap()) r_.big.obj->retain(); }
  /// Takes over the other's value, leaving it empty.
  Value(Value&& o) noexcept : r_(o.r_) { o.r_.big.tag = Tag::Empty; }
  /// Holds the other's value instead.
  Value& operator=(const Value& o) noexcept { Value t(o); swap(t); return *this; }
  /// Takes over the other's value instead.
  Value& operator=(Value&& o) noexcept { Value t(std::move(o)); swap(t); return *this; }
  ~Value() { if (isHeap()) r_.big.obj->release(); }
  /// Swaps the two values.
  void swap(Value& o) noexcept { std::swap(r_, o.r_); }

  /// Factories. Numbers keep the kind they are made with.
  static Value null() noexcept;  ///< the null marker
  /// A boolean.
  static Value boolean(bool b) noexcept;
  /// A 32-bit integer.
  static Value int32(std::int32_t v) noexcept;
  /// A 64-bit integer.
  static Value int64(std::int64_t v) noexcept;
  /// A float.
  static Value float32(float v) noexcept;
  /// A double.
  static Value float64(double v) noexcept;
  /// Text from UTF-8 bytes; bytes that are not valid UTF-8 give an empty Value.
  static Value text(std::string_view utf8);
  /// Text from bytes the caller has already checked to be valid UTF-8.
  static Value textUnchecked(std::string_view utf8);
  /// Text from ASCII bytes; any byte above 127 gives an empty Value.
  static Value textFromASCII(std::string_view ascii);
  /// Text from 8-bit bytes read as ISO-8859-1; never fails.
  static Value textFromLatin1(std::string_view latin1);
  /// Literal text: bytes that stand in SQL as they are. Must be valid UTF-8;
  /// otherwise an empty Value.
  static Value literal(std::string_view utf8);
  /// A byte buffer holding a copy of the bytes.
  static Value bytes(const void* data, std::size_t length);
  /// A byte buffer holding a copy of the bytes.
  static Value bytes(std::string_view data) { return bytes(data.data(), data.size()); }
  /// Wraps a heap object; the Value shares it.
  static Value object(Ref<Object> object);
  /// A list value.
  Value(Ref<List> list);
  /// A dictionary value.
  Value(Ref<Dictionary> dictionary);
  /// A record value.
  Value(Ref<Record> record);
  /// A byte buffer value.
  Value(Ref<Bytes> bytes);
  /// A date value.
  Value(Ref<Date> date);

  /// What the value holds.
  Kind kind() const noexcept;
  /// True for "no value" (Value()).
  bool isEmpty() const noexcept { return r_.big.tag == Tag::Empty; }
  /// True for the null marker (Value::null()).
  bool isNull() const noexcept { return r_.big.tag == Tag::Null; }
  /// True for Boolean, Int32, Int64, Float and Double.
  bool isNumber() const noexcept;
  bool isText() const noexcept;  ///< Text or Literal
  /// True for a literal text (a backend's exact digits, written into SQL as it is).
  bool isLiteral() const noexcept;
  /// True unless the value is empty.
  explicit operator bool() const noexcept { return !isEmpty(); }

  /// Accessors. The number accessors convert between number kinds (a boolean
  /// is 0 or 1), read a text or literal that is wholly a decimal number (as
  /// the PostgreSQL backend gives numbers), and give 0 for anything else.
  /// asBool also reads the texts YES/NO, true/false, t/f, yes/no, on/off in
  /// any case. They never raise: for a checked conversion use get<T>().
  bool asBool() const noexcept;
  /// The number as int32 (0 for what is not a number).
  std::int32_t asInt32() const noexcept;
  /// The number as int64 (0 for what is not a number).
  std::int64_t asInt64() const noexcept;
  /// The number as a double (0 for what is not a number).
  double asDouble() const noexcept;
  /// The UTF-8 bytes of a Text or Literal; an empty view for other kinds.
  /// Valid as long as this Value (or a copy of it) lives.
  std::string_view text() const noexcept;
  /// A literal as plain text, sharing its storage; any other value as it is.
  Value plainText() const noexcept;
  /// Typed views of heap kinds, or nullptr when the kind differs.
  const Bytes* asBytes() const noexcept;
  /// The date, or nullptr.
  const Date* asDate() const noexcept;
  /// The list, or nullptr.
  const List* asList() const noexcept;
  /// The dictionary, or nullptr.
  const Dictionary* asDictionary() const noexcept;
  /// The record, or nullptr.
  const Record* asRecord() const noexcept;
  /// The heap object behind any heap kind, or nullptr.
  const Object* asObject() const noexcept;
  /// The object as type T, or nullptr.
  template <class T>
  const T* as() const noexcept { return dynamic_cast<const T*>(asObject()); }
  /// The value as T, exactly, or InvalidArgumentException naming the value
  /// and T (korvel/convert.h tells what each T takes).
  template <class T>
  T get() const;

  /// The text form for `%@`: texts as they are, numbers in their shortest exact
  /// decimal form, booleans "true"/"false", the null marker "<null>", nothing
  /// "(nil)", byte buffers "<00abff>", dates through their calendar format,
  /// lists "(a, b)", dictionaries and records "{key = value; ...}".
  std::string description() const;

  /// Deep equality: same kind and same contents. Number kinds are not mixed:
  /// int32(1) != int64(1). Shared objects compare equal at once.
  friend bool operator==(const Value& a, const Value& b);
  /// Not equal (see operator==).
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  // Reads the representation directly: get<T> sees every field through it.
  friend struct Field;
  enum class Tag : std::uint8_t {
    Empty, Null, Boolean, Int32, Int64, Float, Double, SmallText, SmallLiteral,
    /// Tags from here on hold a heap object.
    Text, Literal, Bytes, Date, List, Dictionary, Record, Object,
  };
  static constexpr std::size_t kSmallCapacity = 14;
  union Repr {
    struct {
      Tag tag;
      std::uint8_t length;
      char chars[kSmallCapacity];
    } small;
    struct {
      Tag tag;
      std::uint8_t pad[7];
      union {
        bool b;
        std::int32_t i32;
        std::int64_t i64;
        float f;
        double d;
        const korvel::Object* obj;
      };
    } big;
  } r_;
  static_assert(sizeof(Repr) == 16);

  bool isHeap() const noexcept { return r_.big.tag >= Tag::Text; }
  static Value heap(Tag tag, const korvel::Object* adopted) noexcept;
  static Value makeText(std::string_view bytes, bool literal);
};

static_assert(sizeof(Value) == 16);

/// Heap storage of a long text or literal: the bytes follow the object in the
/// same allocation, with a NUL after them. The length is held in 32 bits, in
/// the object header's padding (4 GiB less one byte is the most any of the
/// engines stores in one field); a longer text raises std::length_error.
class TextObject final : public Object {
 public:
  /// A text object holding a copy of the text, with one reference.
  static TextObject* make(std::string_view text);
  std::string description() const override { return std::string(text()); }
  bool equals(const Object& other) const override;
  /// The text.
  std::string_view text() const noexcept { return {chars(), length_}; }

 private:
  explicit TextObject(std::uint32_t length) : length_(length) {}
  const char* chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  std::uint32_t length_;
};

/// An owned run of bytes, kept in the same allocation as the object; at most
/// 4 GiB less one byte, as for texts (longer raises std::length_error).
class Bytes final : public Object {
 public:
  /// A buffer holding a copy of the bytes.
  static Ref<Bytes> make(const void* data, std::size_t length);
  /// The bytes.
  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
  /// The number of bytes.
  std::size_t length() const noexcept { return length_; }
  /// The bytes as a string_view.
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), length_}; }
  std::string description() const override;  ///< "<00abff>"
  bool equals(const Object& other) const override;

 private:
  explicit Bytes(std::uint32_t length) : length_(length) {}
  std::uint32_t length_;
};

/// Ordered, growable list. Filled by its owner, then shared read-only.
/// Subclasses (a caller's list type) may override append to observe rows.
class List : public Object {
 public:
  List() = default;
  /// An empty list with room for that many items.
  explicit List(std::size_t capacityHint) { items_.reserve(capacityHint); }
  /// A list of these items.
  explicit List(std::vector<Value> items) : items_(std::move(items)) {}
  /// Adds an item at the end.
  virtual void append(Value v) { items_.push_back(std::move(v)); }
  /// Makes room for n items.
  void reserve(std::size_t n) { items_.reserve(n); }
  /// The number of items.
  std::size_t size() const noexcept { return items_.size(); }
  /// True when the list has no items.
  bool empty() const noexcept { return items_.empty(); }
  /// Item i.
  const Value& operator[](std::size_t i) const { return items_[i]; }
  /// The items in order.
  const std::vector<Value>& items() const noexcept { return items_; }
  /// The first item, for range for.
  auto begin() const noexcept { return items_.begin(); }
  /// Past the last item.
  auto end() const noexcept { return items_.end(); }
  /// Removes every item.
  void clear() noexcept { items_.clear(); }
  std::string description() const override;
  bool equals(const Object& other) const override;

 protected:
  /// The items, for subclasses.
  std::vector<Value> items_;
};

/// Dictionary with text keys, in insertion order. Setting an existing key
/// replaces its value. Filled by its owner, then shared read-only.
class Dictionary final : public Object {
 public:
  Dictionary() = default;
  /// An empty dictionary with room for that many entries.
  explicit Dictionary(std::size_t capacityHint) { entries_.reserve(capacityHint); }
  /// Sets the value of a key, replacing an existing one.
  void set(std::string key, Value value);
  /// The value under key, or an empty Value.
  const Value& get(std::string_view key) const noexcept;
  /// True when the key has a value.
  bool contains(std::string_view key) const noexcept;
  /// The number of entries.
  std::size_t size() const noexcept { return entries_.size(); }
  /// The entries in insertion order.
  const std::vector<std::pair<std::string, Value>>& entries() const noexcept { return entries_; }
  std::string description() const override;
  bool equals(const Object& other) const override;

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

/// The column names of a result, shared by all records of one query.
class KeySet final : public Object {
 public:
  /// A key set of these column names.
  explicit KeySet(std::vector<std::string> names) : names_(std::move(names)) {}
  /// The number of names.
  std::size_t size() const noexcept { return names_.size(); }
  /// The name of column i.
  const std::string& operator[](std::size_t i) const { return names_[i]; }
  /// The names in column order.
  const std::vector<std::string>& names() const noexcept { return names_; }
  /// Index of the first column with this name, or -1.
  std::ptrdiff_t indexOf(std::string_view name) const noexcept;
  std::string description() const override;

 private:
  std::vector<std::string> names_;
};

/// One result row: values in column order and the query's shared key set.
/// A slot may hold an empty Value (no value), which differs from the null
/// marker. Records are immutable once made.
///
/// The records of a query on PostgreSQL, SQLite or MySQL keep their fields
/// as the engine gave them (see RecordBuilder): get<T> and as<T...> convert straight from those, and the
/// Values that operator[], at, find, begin and end show are made on the first
/// call that shows one, once for the whole record, by whichever thread calls
/// first; the others use the same Values. So reading a record from several
/// threads at once stays safe, and a record read only through get<T> never
/// makes a Value.
class Record final : public Object {
 public:
  /// Moves `count` values out of `values` (which must have at least
  /// keys->size() entries when count exceeds it, extra keys are not made up:
  /// a slot without a key is reachable by index only).
  static Ref<Record> make(Value* values, std::size_t count, Ref<KeySet> keys);
  ~Record() override;

  /// The number of values.
  std::size_t size() const noexcept { return count_; }
  /// Unchecked: i must be below size(). Raises std::bad_alloc when the
  /// record's Values cannot be made (see the top of the class).
  const Value& operator[](std::size_t i) const { return values()[i]; }
  /// The value of the first column of that name. A name the record has no
  /// column of raises InvalidArgumentException naming the columns it has, so
  /// a mistyped name is never taken for a NULL.
  const Value& operator[](std::string_view name) const { return at(name); }
  /// The value of the first column of that name; raises as operator[] does.
  const Value& at(std::string_view name) const { return values()[indexOf(name)]; }
  /// The value of column i; raises InvalidArgumentException past the end.
  const Value& at(std::size_t i) const {
    if (i >= count_) noSuchColumn(i);
    return values()[i];
  }
  /// The value of the first column of that name, or nullptr.
  const Value* find(std::string_view name) const;
  /// Column i as conversions read it (korvel/convert.h): a view of the
  /// record's own memory, valid while the record lives. Raises
  /// InvalidArgumentException past the end. Makes no Value.
  Field field(std::size_t i) const;
  /// The name of column i, or its number when it has none.
  std::string columnName(std::size_t i) const;
  /// Checked conversions of one column (korvel/convert.h), by name or index.
  template <class T>
  T get(std::string_view column) const;
  /// Checked conversion of column `index` (any integer type, so that
  /// get<T>(0) is not taken for a null column name).
  template <class T, class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  T get(I index) const;
  /// Checked conversion of the column of that name.
  template <class T>
  T get(const char* column) const { return get<T>(std::string_view(column)); }
  /// Columns first, first + 1, ... converted at once:
  ///   auto [id, name, paid] = r.as<std::int64_t, std::string, std::optional<double>>();
  template <class... T>
  std::tuple<T...> as(std::size_t first = 0) const;
  /// The column names, shared by the records of one query.
  const Ref<KeySet>& keys() const noexcept { return keys_; }
  /// The first value, for range for (makes the Values, as operator[] does).
  const Value* begin() const { return values(); }
  /// Past the last value.
  const Value* end() const { return values() + count_; }
  std::string description() const override;
  bool equals(const Object& other) const override;

 private:
  friend class RecordBuilder;
  Record(std::uint32_t count, Ref<KeySet> keys, bool engineRow);
  [[noreturn]] void noSuchColumn(std::size_t i) const;
  /// The index of the first column of that name; raises as at(name) does.
  std::size_t indexOf(std::string_view name) const;
  /// The values: after the object for a record made of values; made on
  /// first need for one that keeps the engine's fields.
  const Value* values() const {
    const Value* values = values_.load(std::memory_order_acquire);
    return values ? values : makeValues();
  }
  const Value* makeValues() const;
  // The form byte of a field a record keeps from the engine: its kind, and
  // what its bytes begin with.
  static constexpr std::uint8_t kKindBits = 0x1F;
  static constexpr std::uint8_t kHasNumber = 0x20;  // 8 bytes: the integer or the real
  static constexpr std::uint8_t kHasCodec = 0x40;   // 8 bytes: the codec's address
  static constexpr std::uint8_t kIsValue = 0x80;    // a Value, 8-aligned, nothing else
  // Where a record that keeps the engine's fields has them: after the
  // object, the end of each field's bytes (4 bytes each), each field's form
  // (1 byte each), then the bytes, 8-aligned.
  const std::uint32_t* fieldEnds() const noexcept { return reinterpret_cast<const std::uint32_t*>(this + 1); }
  const std::uint8_t* fieldForms() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(fieldEnds() + count_);
  }
  const char* fieldBytes() const noexcept {
    const std::size_t offset = sizeof(Record) + count_ * (sizeof(std::uint32_t) + 1);
    return reinterpret_cast<const char*>(this) + ((offset + 7) & ~std::size_t{7});
  }

  /// 30 bits fit in the object header's padding, which keeps every record
  /// of a query 8 bytes smaller; no engine gives that many columns.
  std::uint32_t count_ : 30;
  std::uint32_t engineRow_ : 1;   // keeps the engine's fields
  std::uint32_t holdsValues_ : 1;  // some of those fields are Values
  Ref<KeySet> keys_;
  /// Set from the start for a record of values; for one of engine fields
  /// set once, by the first thread that needs its values.
  mutable std::atomic<const Value*> values_{nullptr};
};

/// Makes the records of a query. The backend calls the three-argument form
/// for the first row; if keysOf then answers a key set for that record, later
/// rows are made with the two-argument form and that key set, so that column
/// names are converted once per query.
class RecordType {
 public:
  virtual ~RecordType() = default;
  /// A new record from `count` values (moved from; a slot may be empty) and
  /// `count` column names (texts).
  virtual Value newWithValues(Value* values, const Value* keys, std::uint32_t count) const = 0;
  /// A new record sharing a key set that keysOf gave for an earlier record.
  virtual Value newWithValues(Value* values, const Ref<KeySet>& keys) const;
  /// The key set of a record this type made, or an empty Ref when the type
  /// does not share keys.
  virtual Ref<KeySet> keysOf(const Value& record) const;
};

/// The default record type: makes `Record`s and shares their key set.
class DefaultRecordType final : public RecordType {
 public:
  Value newWithValues(Value* values, const Value* keys, std::uint32_t count) const override;
  Value newWithValues(Value* values, const Ref<KeySet>& keys) const override;
  Ref<KeySet> keysOf(const Value& record) const override;
};
/// The record type queries use when none is given.
const RecordType& defaultRecordType();

/// Makes the list that a query fills with its records.
class ListType {
 public:
  virtual ~ListType() = default;
  /// A new, empty list with room for that many rows.
  virtual Ref<List> newList(std::size_t capacityHint) const;
};
/// The list type queries use when none is given.
const ListType& defaultListType();

/// Makes the records of one query from its rows' fields, for backends. With
/// the default record type each record keeps its fields' bytes (copied
/// from the engine's buffers, so nothing of the engine is held) and makes
/// Values only when asked for one, which makes a big result cheap to build,
/// to convert with get<T>, and to release; with any other record type it
/// makes each field's Value (Field::toValue) and hands the row to the type's
/// newWithValues, the first row with the column names and, when the type
/// shares keys (keysOf), every later one with its key set.
///
/// Not thread-safe: one builder is filled by one thread. The records it
/// makes are independent of it.
class RecordBuilder {
 public:
  /// For rows of these columns (their names as texts), made by `type`,
  /// which must outlive the builder.
  RecordBuilder(const RecordType& type, std::vector<Value> columnNames);
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;

  /// The row's next field: what it views is copied, a field seen through a
  /// Value (Field::of) keeps that Value. Raises std::length_error for a
  /// field beyond the columns or a row beyond 4 GiB.
  void add(const Field& field);
  /// The row's next field as a Value.
  void add(const Value& value);
  /// The record of the fields added since the last one (as many as there
  /// are columns); the builder is then ready for the next row. Raises what
  /// the record type raises, and std::bad_alloc.
  Value finish();

 private:
  // A text, literal, bytes or none: the common fields, added inline.
  void addBytes(Kind kind, std::string_view data);
  void addField(const Field& field);
  // Room for `more` bytes after those used (grows the buffer only when
  // they do not fit).
  void reserveBytes(std::size_t more);
  void nextColumn(std::uint8_t form);
  Value finishEngineRow();
  const RecordType& type_;
  std::vector<Value> names_;
  Ref<KeySet> keys_;  // the default type's, or what keysOf gave
  bool engineRows_;
  bool first_ = true;
  // The row being built, for the default type: each field's form and the
  // end of its bytes, the bytes, and the fields that are Values.
  std::uint32_t column_ = 0;
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint8_t> forms_;
  std::unique_ptr<char[]> bytes_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::pair<std::uint32_t, Value>> held_;
  // The row's values, for another record type.
  std::vector<Value> values_;
};

/// Literal texts: what the PostgreSQL backend gives for numbers, so that they
/// keep their exact digits. KorvelNewLiteral makes one from UTF-8 bytes (an
/// empty Value when the bytes are not valid UTF-8); KorvelUnProxyLiteral gives
/// the plain text behind a literal, and any other value unchanged.
Value KorvelNewLiteral(const char* bytes, std::size_t length);
/// The value itself: a statement text as backends read it.
Value KorvelUnProxyLiteral(const Value& value);

/// True when the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool isValidUTF8(std::string_view bytes) noexcept;

}  // namespace korvel

/// The templates of get<T> and as<T...>, which need the types above.
#include "korvel/convert.h"
