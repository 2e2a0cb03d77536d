// MMS data values (ISO 9506 Data) as held in the data model, sent on the
// wire and shown to users.
//
// A Value is a small nullable value type: a default-constructed Value is
// "absent" (it renders as <nil>), which is distinct from a present value of
// kind none (renders as <invalid>). Every accessor accepts an absent value.
// Copying a Value is a deep copy (Clone); moving is cheap. Values are not
// synchronised: a value shared between threads must not be changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace ostrel::mms {

// Kind of an MMS value.
enum class Type : uint8_t {
  None = 0,
  Array = 1,
  Structure = 2,
  Boolean = 3,
  BitString = 4,
  Integer = 5,
  Unsigned = 6,
  Float32 = 7,
  Float64 = 8,
  OctetString = 9,
  VisibleString = 10,
  GeneralizedTime = 11,
  BinaryTime = 12,
  MMSString = 13,
  UTCTime = 14,
  DataAccessError = 15,
};

// "none", "array", ..., "data-access-error"; "type(<n>)" for other codes.
std::string String(Type t);

// ISO 9506 DataAccessError code.
enum class DataAccessError : uint8_t {
  ObjectInvalidated = 0,
  HardwareFault = 1,
  TemporarilyUnavailable = 2,
  ObjectAccessDenied = 3,
  ObjectUndefined = 4,
  InvalidAddress = 5,
  TypeUnsupported = 6,
  TypeInconsistent = 7,
  ObjectAttributeInconsistent = 8,
  ObjectAccessUnsupported = 9,
  ObjectNonExistent = 10,
  ObjectValueInvalid = 11,
};

// "object-non-existent", ...; "data-access-error(<n>)" for unnamed codes.
std::string String(DataAccessError e);
// An error whose text is "mms: " + String(e) and whose payload is e, so that
// As<DataAccessError> finds the code through any wrapping.
Error ToError(DataAccessError e);

class Value {
 public:
  // The absent value.
  Value() noexcept : typ_(mms::Type::None), present_(false), num_(0) { new (&bytes_) std::string(); }
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  // Constructors.
  static Value NewBool(bool b);
  static Value NewInt8(int8_t v) { return NewInt64(v); }
  static Value NewInt16(int16_t v) { return NewInt64(v); }
  static Value NewInt32(int32_t v) { return NewInt64(v); }
  static Value NewInt64(int64_t v);
  static Value NewUint8(uint8_t v) { return NewUint64(v); }
  static Value NewUint16(uint16_t v) { return NewUint64(v); }
  static Value NewUint32(uint32_t v) { return NewUint64(v); }
  static Value NewUint64(uint64_t v);
  static Value NewFloat32(float f);
  static Value NewFloat64(double f);
  static Value NewOctetString(std::span<const uint8_t> b);
  static Value NewOctetString(std::string_view b);
  static Value NewVisibleString(std::string_view s);
  static Value NewMMSString(std::string_view s);
  static Value NewGeneralizedTime(std::string_view text);
  // n zero bits in (n+7)/8 octets.
  static Value NewBitString(uint32_t n);
  // A copy of the packed octets with bit length n: exactly (n+7)/8 octets
  // (missing ones zero, surplus ones dropped), unused trailing bits cleared.
  static Value NewBitStringBits(std::span<const uint8_t> packed, uint32_t n);
  static Value NewStructure(std::vector<Value> components);
  static Value NewArray(std::vector<Value> elements);
  // UtcTime of t with time-quality octet q.
  static Value NewUTCTime(ostrel::Time t, uint8_t quality);
  // The current time with quality 0x8A.
  static Value NewUTCTimeNow();
  // A copy of exactly 8 octets; "mms: UtcTime needs 8 octets, got <n>" otherwise.
  static Result<Value> NewUTCTimeRaw(std::span<const uint8_t> b);
  // 6-octet TimeOfDay of t (milliseconds since midnight UTC, days since 1984-01-01).
  static Value NewBinaryTime(ostrel::Time t);
  // A copy of the octets as a binary-time (the caller checks for 4 or 6).
  static Value NewBinaryTimeRaw(std::span<const uint8_t> b);
  static Value NewDataAccessError(DataAccessError e);
  // A present value of kind none (renders as <invalid>); for tests and
  // defensive code paths.
  static Value NewNone();

  bool Present() const { return present_; }
  mms::Type Type() const { return typ_; }

  // Children of an array or structure; 0 / absent otherwise.
  size_t Len() const;
  const Value& Index(size_t i) const;
  const std::vector<Value>& Children() const;

  bool Bit(uint32_t i) const;
  uint32_t BitLen() const { return present_ ? bitLen_ : 0; }
  void SetBit(uint32_t i, bool on);

  bool Bool() const;
  int64_t Int64() const;
  int32_t Int32() const { return static_cast<int32_t>(Int64()); }
  uint64_t Uint64() const { return static_cast<uint64_t>(Int64()); }
  // The number as a double: the float of float kinds, the number of
  // boolean/integer/unsigned kinds, 0 otherwise.
  double Float64() const;
  // The octet payload as stored (a view into this value); empty when none.
  std::span<const uint8_t> Bytes() const;
  std::string_view BytesView() const;
  // The instant of a utc-time or binary-time; the zero time otherwise.
  ostrel::Time Time() const;
  std::optional<DataAccessError> AccessError() const;
  // Text kinds: the payload unquoted; other kinds: String().
  std::string Text() const;
  // The display rendering.
  std::string String() const;
  // A deep copy (the same as copying).
  Value Clone() const { return *this; }

  // Structural equality: same presence, kind, payload and children.
  bool operator==(const Value& o) const;

 private:
  bool composite() const { return typ_ == mms::Type::Array || typ_ == mms::Type::Structure; }
  void destroy() noexcept;
  void copyFrom(const Value& o);
  void moveFrom(Value&& o) noexcept;
  static Value make(mms::Type t);
  void appendString(std::string& out) const;

  mms::Type typ_;
  bool present_;
  uint32_t bitLen_ = 0;
  union {
    int64_t num_;
    double flt_;
  };
  // bytes_ for every kind but array and structure, whose members are in children_.
  union {
    std::string bytes_;
    std::vector<Value> children_;
  };
};

}  // namespace ostrel::mms
