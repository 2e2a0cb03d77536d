/*
 * Holds one MMS data value as a tagged union and converts times and bit strings to and from their
 * octets. Arrays and structures keep their members in children_, the other types use bytes_ or a
 * number, and composite() tells which of the two containers is alive. The New functions go through
 * make, which sets the type and its container together, and then fill in the payload. The
 * accessors test presence and type first and answer a mismatch with an empty result instead of an
 * error.
 */
#include "value/value.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel::mms {

namespace {

// Indexed by the enum's number, so a new Type needs its name at the matching position; a number
// past the end prints as type(n).
constexpr std::array<std::string_view, 16> kTypeNames = {
    "none",         "array",          "structure",        "boolean",     "bit-string",  "integer",
    "unsigned",     "float32",        "float64",          "octet-string", "visible-string",
    "generalized-time", "binary-time", "mms-string",      "utc-time",    "data-access-error",
};

const std::array<std::string_view, 12> kAccessErrorNames = {
    "object-invalidated",
    "hardware-fault",
    "temporarily-unavailable",
    "object-access-denied",
    "object-undefined",
    "invalid-address",
    "type-unsupported",
    "type-inconsistent",
    "object-attribute-inconsistent",
    "object-access-unsupported",
    "object-non-existent",
    "object-value-invalid",
};

// 1984-01-01T00:00:00Z, the epoch of MMS TimeOfDay with date.
constexpr int64_t kDays1984 = 5113;

// Index and Children return references; these two stand in on a miss, so that the reference
// outlives the call.
const Value kAbsent;
const std::vector<Value> kNoChildren;

}  // namespace

std::string String(Type t) {
  auto i = static_cast<size_t>(t);
  if (i < kTypeNames.size()) return std::string(kTypeNames[i]);
  return fmt::format("type({})", i);
}

std::string String(DataAccessError e) {
  auto i = static_cast<size_t>(e);
  if (i < kAccessErrorNames.size()) return std::string(kAccessErrorNames[i]);
  return fmt::format("data-access-error({})", i);
}

Error ToError(DataAccessError e) { return Error::WithPayload("mms: " + String(e), e); }

// ---- lifetime ----

void Value::destroy() noexcept {
  // Ends the life of the container that typ_ selects, so it has to run while typ_ still describes
  // the old content. Afterwards neither container is alive until moveFrom builds one.
  if (composite()) children_.~vector();
  else bytes_.~basic_string();
}

void Value::copyFrom(const Value& o) {
  typ_ = o.typ_;
  present_ = o.present_;
  bitLen_ = o.bitLen_;
  num_ = o.num_;
  if (o.composite()) new (&children_) std::vector<Value>(o.children_);
  else new (&bytes_) std::string(o.bytes_);
}

// Expects no live container in this object. The source keeps its type and a moved-from container
// of the same kind, so its destructor still matches.
void Value::moveFrom(Value&& o) noexcept {
  typ_ = o.typ_;
  present_ = o.present_;
  bitLen_ = o.bitLen_;
  num_ = o.num_;
  if (o.composite()) new (&children_) std::vector<Value>(std::move(o.children_));
  else new (&bytes_) std::string(std::move(o.bytes_));
}

Value::Value(const Value& o) { copyFrom(o); }
Value::Value(Value&& o) noexcept { moveFrom(std::move(o)); }

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // Copying first leaves this value intact if an allocation throws, and lets o be one of its own
    // children.
    Value tmp(o);
    destroy();
    moveFrom(std::move(tmp));
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // o may be one of our own children; detach it before destroying them.
    Value tmp(std::move(o));
    destroy();
    moveFrom(std::move(tmp));
  }
  return *this;
}

Value::~Value() { destroy(); }

Value Value::make(mms::Type t) {
  Value v;
  if (t == mms::Type::Array || t == mms::Type::Structure) {
    // A default Value has bytes_ alive, so for a composite it is destroyed and a vector built in
    // its place. typ_ has to change along with it, because destroy goes by the type.
    v.bytes_.~basic_string();
    v.typ_ = t;
    new (&v.children_) std::vector<Value>();
  }
  v.typ_ = t;
  v.present_ = true;
  return v;
}

// ---- constructors ----

Value Value::NewBool(bool b) {
  Value v = make(mms::Type::Boolean);
  v.num_ = b ? 1 : 0;
  return v;
}

Value Value::NewInt64(int64_t x) {
  Value v = make(mms::Type::Integer);
  v.num_ = x;
  return v;
}

Value Value::NewUint64(uint64_t x) {
  Value v = make(mms::Type::Unsigned);
  // Keeps the same 64 bits: UINT64_MAX is stored as -1, and Float64 and String cast back to
  // uint64_t to recover it.
  v.num_ = static_cast<int64_t>(x);
  return v;
}

Value Value::NewFloat32(float f) {
  Value v = make(mms::Type::Float32);
  v.flt_ = static_cast<double>(f);
  return v;
}

Value Value::NewFloat64(double f) {
  Value v = make(mms::Type::Float64);
  v.flt_ = f;
  return v;
}

Value Value::NewOctetString(std::span<const uint8_t> b) { return NewOctetString(AsText(b)); }

Value Value::NewOctetString(std::string_view b) {
  Value v = make(mms::Type::OctetString);
  v.bytes_.assign(b);
  return v;
}

Value Value::NewVisibleString(std::string_view s) {
  Value v = make(mms::Type::VisibleString);
  v.bytes_.assign(s);
  return v;
}

Value Value::NewMMSString(std::string_view s) {
  Value v = make(mms::Type::MMSString);
  v.bytes_.assign(s);
  return v;
}

Value Value::NewGeneralizedTime(std::string_view text) {
  Value v = make(mms::Type::GeneralizedTime);
  v.bytes_.assign(text);
  return v;
}

Value Value::NewBitString(uint32_t n) {
  Value v = make(mms::Type::BitString);
  // Widened to size_t so that n + 7 cannot wrap near UINT32_MAX. 13 bits take 20 / 8 = 2 octets, 0
  // bits none.
  v.bytes_.assign((static_cast<size_t>(n) + 7) / 8, '\0');
  v.bitLen_ = n;
  return v;
}

Value Value::NewBitStringBits(std::span<const uint8_t> packed, uint32_t n) {
  // The payload always holds exactly (n+7)/8 octets, so that the octet
  // count and the bit count agree (the BER unused-bit count stays in 0..7):
  // missing octets read as zero bits, surplus octets are dropped. The
  // meaningless bits after the last one are cleared as NewBitString leaves
  // them, so that equal bit strings have equal payloads.
  Value v = make(mms::Type::BitString);
  size_t want = (static_cast<size_t>(n) + 7) / 8;
  v.bytes_.assign(AsText(packed.first(std::min(want, packed.size()))));
  v.bytes_.resize(want, '\0');
  // For n = 13 the mask is 0xFF00 >> 5 = 0x7F8, whose low octet 0xF8 keeps the five used bits.
  // back() is valid, since a nonzero remainder means at least one octet.
  if (n % 8 != 0) v.bytes_.back() = static_cast<char>(static_cast<uint8_t>(v.bytes_.back()) & (0xFF00u >> (n % 8)));
  v.bitLen_ = n;
  return v;
}

Value Value::NewStructure(std::vector<Value> components) {
  Value v = make(mms::Type::Structure);
  v.children_ = std::move(components);
  return v;
}

Value Value::NewArray(std::vector<Value> elements) {
  Value v = make(mms::Type::Array);
  v.children_ = std::move(elements);
  return v;
}

Value Value::NewUTCTime(ostrel::Time t, uint8_t quality) {
  Value v = make(mms::Type::UTCTime);
  // Big-endian seconds modulo 2^32, then a 24-bit binary fraction, rounded down, then the quality.
  // Half a second gives (500000000 << 24) / 10^9 = 0x800000. The fraction steps by about 60 ns, so
  // 100 ns comes back from Time as 59.
  auto sec = static_cast<uint32_t>(static_cast<uint64_t>(t.UnixSec()));
  auto frac = static_cast<uint32_t>((static_cast<uint64_t>(t.Nanos()) << 24) / 1'000'000'000u);
  char b[8] = {static_cast<char>(sec >> 24), static_cast<char>(sec >> 16), static_cast<char>(sec >> 8),
               static_cast<char>(sec),       static_cast<char>(frac >> 16), static_cast<char>(frac >> 8),
               static_cast<char>(frac),      static_cast<char>(quality)};
  v.bytes_.assign(b, 8);
  return v;
}

Value Value::NewUTCTimeNow() { return NewUTCTime(ostrel::Time::Now(), 0x8A); }

Result<Value> Value::NewUTCTimeRaw(std::span<const uint8_t> b) {
  if (b.size() != 8) return Fail(Errorf("mms: UtcTime needs 8 octets, got {}", b.size()));
  Value v = make(mms::Type::UTCTime);
  v.bytes_.assign(AsText(b));
  return v;
}

Value Value::NewBinaryTime(ostrel::Time t) {
  // Whole days since 1984-01-01, truncated toward zero, and milliseconds
  // since midnight UTC of t's own date.
  int64_t unixSec = t.UnixSec();
  // 128 bits because seconds times 10^9 can exceed int64_t. 1984-01-02T00:00:01Z is 86401 s after
  // the epoch, so days is 1 and ms is 1000.
  __int128 elapsedNs = (static_cast<__int128>(unixSec) - kDays1984 * 86400) * 1'000'000'000 + t.Nanos();
  auto days = static_cast<int64_t>(elapsedNs / (static_cast<__int128>(86400) * 1'000'000'000));
  // Integer division rounds toward zero, so times before 1970 need the shifted form to reach the
  // start of their day: -1 gives (-1 - 86399) / 86400 = -1, hence -86400, and ms becomes 86399000
  // instead of negative.
  int64_t dayStart = unixSec >= 0 ? unixSec / 86400 * 86400 : ((unixSec - 86399) / 86400) * 86400;
  int64_t ms = (unixSec - dayStart) * 1000 + t.Nanos() / 1'000'000;
  auto m = static_cast<uint32_t>(ms);
  auto d = static_cast<uint16_t>(static_cast<uint64_t>(days));
  char b[6] = {static_cast<char>(m >> 24), static_cast<char>(m >> 16), static_cast<char>(m >> 8),
               static_cast<char>(m),       static_cast<char>(d >> 8),  static_cast<char>(d)};
  Value v = make(mms::Type::BinaryTime);
  v.bytes_.assign(b, 6);
  return v;
}

// The length is not checked: Time understands 4 octets (no date) and 6 (with date) and returns a
// default Time for others.
Value Value::NewBinaryTimeRaw(std::span<const uint8_t> b) {
  Value v = make(mms::Type::BinaryTime);
  v.bytes_.assign(AsText(b));
  return v;
}

Value Value::NewDataAccessError(DataAccessError e) {
  Value v = make(mms::Type::DataAccessError);
  v.num_ = static_cast<int64_t>(e);
  return v;
}

// Present but without content, unlike a default Value, which is absent: the two compare unequal
// and print as <invalid> and <nil>.
Value Value::NewNone() { return make(mms::Type::None); }

// ---- accessors ----

size_t Value::Len() const { return present_ && composite() ? children_.size() : 0; }

const Value& Value::Index(size_t i) const {
  // The absent result is itself a Value, so lookups can be chained, as in v.Index(9).Index(0),
  // without tests in between.
  if (!present_ || !composite() || i >= children_.size()) return kAbsent;
  return children_[i];
}

const std::vector<Value>& Value::Children() const {
  if (!present_ || !composite()) return kNoChildren;
  return children_;
}

bool Value::Bit(uint32_t i) const {
  if (!present_ || typ_ != mms::Type::BitString || i >= bitLen_ || i / 8 >= bytes_.size()) return false;
  // Bits count from the most significant end: bit 10 is in octet 1 under the mask 0x80 >> 2 =
  // 0x20.
  return (static_cast<uint8_t>(bytes_[i / 8]) & (0x80u >> (i % 8))) != 0;
}

void Value::SetBit(uint32_t i, bool on) {
  // Writes past the end are ignored; the string never grows. As i stays below bitLen_, the unused
  // bits of the last octet are not touched, which operator== relies on.
  if (!present_ || typ_ != mms::Type::BitString || i >= bitLen_ || i / 8 >= bytes_.size()) return;
  auto mask = static_cast<uint8_t>(0x80u >> (i % 8));
  auto& c = bytes_[i / 8];
  c = static_cast<char>(on ? (static_cast<uint8_t>(c) | mask) : (static_cast<uint8_t>(c) & ~mask));
}

bool Value::Bool() const { return present_ && typ_ == mms::Type::Boolean && num_ != 0; }

int64_t Value::Int64() const {
  if (!present_) return 0;
  switch (typ_) {
    case mms::Type::Boolean:
    case mms::Type::Integer:
    case mms::Type::Unsigned:
      return num_;
    case mms::Type::Float32:
    case mms::Type::Float64: {
      // Truncation toward zero, saturating where the double does not fit.
      if (std::isnan(flt_)) return 0;
      // The constant is 2^63, the first double past INT64_MAX. Casting an out-of-range double is
      // undefined behaviour, so both ends are caught before the cast.
      if (flt_ >= 9.2233720368547758e18) return INT64_MAX;
      if (flt_ <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(flt_);
    }
    default:
      return 0;
  }
}

double Value::Float64() const {
  if (!present_) return 0;
  switch (typ_) {
    case mms::Type::Float32:
    case mms::Type::Float64:
      return flt_;
    case mms::Type::Boolean:
    case mms::Type::Integer:
      return static_cast<double>(num_);
    case mms::Type::Unsigned:
      return static_cast<double>(static_cast<uint64_t>(num_));
    default:
      return 0;
  }
}

std::span<const uint8_t> Value::Bytes() const {
  // In a composite bytes_ is not alive and must not be read. Numbers and booleans give an empty
  // span, as their payload is not kept in bytes_.
  if (!present_ || composite()) return {};
  return AsBytes(bytes_);
}

std::string_view Value::BytesView() const {
  if (!present_ || composite()) return {};
  return bytes_;
}

ostrel::Time Value::Time() const {
  if (!present_) return {};
  auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(bytes_[i])); };
  if (typ_ == mms::Type::UTCTime && bytes_.size() == 8) {
    uint64_t sec = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    uint64_t frac = b(4) << 16 | b(5) << 8 | b(6);
    // Seconds are unsigned, so 0xFFFFFFFF falls in 2106, not before 1970. The quality octet is not
    // used.
    return ostrel::Time::Unix(static_cast<int64_t>(sec), static_cast<int64_t>((frac * 1'000'000'000) >> 24));
  }
  if (typ_ == mms::Type::BinaryTime && (bytes_.size() == 4 || bytes_.size() == 6)) {
    uint64_t ms = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    // Without a date the time counts from 1984-01-01. Days 1 and ms 1500 give 5114 * 86400 + 1
    // seconds and 500000000 nanoseconds.
    uint64_t days = bytes_.size() == 6 ? (b(4) << 8 | b(5)) : 0;
    int64_t sec = (kDays1984 + static_cast<int64_t>(days)) * 86400 + static_cast<int64_t>(ms / 1000);
    return ostrel::Time::Unix(sec, static_cast<int64_t>(ms % 1000) * 1'000'000);
  }
  return {};
}

std::optional<DataAccessError> Value::AccessError() const {
  if (!present_ || typ_ != mms::Type::DataAccessError) return std::nullopt;
  return static_cast<DataAccessError>(static_cast<uint8_t>(num_));
}

std::string Value::Text() const {
  if (!present_) return "";
  switch (typ_) {
    case mms::Type::VisibleString:
    case mms::Type::GeneralizedTime:
    case mms::Type::MMSString:
      return bytes_;
    default:
      return String();
  }
}

// Recurses into one shared output string. A structure of true and an array of 1 and 2 prints as
// {true, [1, 2]}.
void Value::appendString(std::string& out) const {
  if (!present_) {
    out += "<nil>";
    return;
  }
  switch (typ_) {
    case mms::Type::Array:
    case mms::Type::Structure: {
      bool arr = typ_ == mms::Type::Array;
      out += arr ? '[' : '{';
      for (size_t i = 0; i < children_.size(); ++i) {
        if (i) out += ", ";
        children_[i].appendString(out);
      }
      out += arr ? ']' : '}';
      return;
    }
    case mms::Type::Boolean:
      out += num_ != 0 ? "true" : "false";
      return;
    case mms::Type::BitString:
      for (uint32_t i = 0; i < bitLen_; ++i) out += Bit(i) ? '1' : '0';
      return;
    case mms::Type::Integer:
      out += fmt::to_string(num_);
      return;
    case mms::Type::Unsigned:
      out += fmt::to_string(static_cast<uint64_t>(num_));
      return;
    case mms::Type::Float32:
    case mms::Type::Float64:
      out += FormatFloat(flt_);
      return;
    case mms::Type::OctetString:
      out += Hex(std::string_view(bytes_));
      return;
    case mms::Type::VisibleString:
    case mms::Type::GeneralizedTime:
    case mms::Type::MMSString:
      out += Quote(bytes_);
      return;
    case mms::Type::BinaryTime:
    case mms::Type::UTCTime:
      out += FormatRFC3339(Time());
      return;
    case mms::Type::DataAccessError:
      out += "error:";
      out += mms::String(static_cast<DataAccessError>(static_cast<uint8_t>(num_)));
      return;
    default:
      out += "<invalid>";
      return;
  }
}

std::string Value::String() const {
  std::string out;
  appendString(out);
  return out;
}

bool Value::operator==(const Value& o) const {
  if (present_ != o.present_) return false;
  if (!present_) return true;
  // bitLen_ tells 9 zero bits from 10, whose payloads are the same two octets.
  if (typ_ != o.typ_ || bitLen_ != o.bitLen_) return false;
  switch (typ_) {
    case mms::Type::Array:
    case mms::Type::Structure:
      return children_ == o.children_;
    case mms::Type::Float32:
    case mms::Type::Float64:
      // NaN equals NaN here, so a value holding one still equals its copy.
      return flt_ == o.flt_ || (std::isnan(flt_) && std::isnan(o.flt_));
    case mms::Type::Boolean:
    case mms::Type::Integer:
    case mms::Type::Unsigned:
    case mms::Type::DataAccessError:
      return num_ == o.num_;
    default:
      // Strings, bit strings and times compare by their octets, so two UTC times that differ only
      // in quality are unequal.
      return bytes_ == o.bytes_;
  }
}

}  // namespace ostrel::mms
