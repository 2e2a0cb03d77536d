// IEC 61850 bit sets that travel as MMS bit strings: trigger options,
// report optional fields, reason for inclusion and quality.
//
// Bit n of a set is the bit of value 2^n in `bits` and bit n of its MMS bit
// string (bit 0 first: the most significant bit of the first octet).
// Converting to a Value drops the bits beyond the string's length;
// decoding a received string keeps its bits 0 up to the width of `bits` and
// ignores the rest.
#pragma once

#include <cstdint>
#include <string>

#include "value/value.hpp"

namespace ostrel::model {

namespace detail {
// A bit string of n bits holding bit i of `bits` at string bit i.
mms::Value bitsToValue(uint32_t bits, uint32_t n);
// Bit i of the string (a bit string value) at bit i of the result, for i < width.
uint32_t bitsFromValue(const mms::Value& v, uint32_t width);
}  // namespace detail

// Trigger options (IEC 61850-7-2 TrgOps); MMS form: 6 bits. Bit 0 is reserved.
struct TrgOps {
  static constexpr uint8_t kDchg = 1u << 1;    // data change
  static constexpr uint8_t kQchg = 1u << 2;    // quality change
  static constexpr uint8_t kDupd = 1u << 3;    // data update
  static constexpr uint8_t kPeriod = 1u << 4;  // integrity (periodic)
  static constexpr uint8_t kGI = 1u << 5;      // general interrogation
  static constexpr uint32_t kBitLen = 6;

  uint8_t bits = 0;

  constexpr TrgOps() = default;
  constexpr explicit TrgOps(unsigned b) : bits(static_cast<uint8_t>(b)) {}

  // True when every bit of mask is set (mask not 0).
  constexpr bool Has(unsigned mask) const { return mask != 0 && (bits & mask) == mask; }
  mms::Value Value() const { return detail::bitsToValue(bits, kBitLen); }
  // "dchg|qchg|dupd|period|gi" for the set bits in this order; "none" when
  // no named bit is set.
  std::string String() const;
  static TrgOps FromValue(const mms::Value& v) { return TrgOps(detail::bitsFromValue(v, 8)); }

  friend constexpr bool operator==(TrgOps, TrgOps) = default;
  friend constexpr TrgOps operator|(TrgOps a, TrgOps b) { return TrgOps(a.bits | b.bits); }
  friend constexpr TrgOps operator&(TrgOps a, TrgOps b) { return TrgOps(a.bits & b.bits); }
};

// Report optional fields (IEC 61850-7-2 OptFlds); MMS form: 10 bits. Bit 0 is
// reserved. No text form.
struct OptFlds {
  static constexpr uint16_t kSeqNum = 1u << 1;
  static constexpr uint16_t kTimeStamp = 1u << 2;
  static constexpr uint16_t kReasonCode = 1u << 3;
  static constexpr uint16_t kDataSet = 1u << 4;
  static constexpr uint16_t kDataRef = 1u << 5;
  static constexpr uint16_t kBufOvfl = 1u << 6;
  static constexpr uint16_t kEntryID = 1u << 7;
  static constexpr uint16_t kConfRev = 1u << 8;
  static constexpr uint16_t kSegmentation = 1u << 9;
  static constexpr uint32_t kBitLen = 10;

  uint16_t bits = 0;

  constexpr OptFlds() = default;
  constexpr explicit OptFlds(unsigned b) : bits(static_cast<uint16_t>(b)) {}

  constexpr bool Has(unsigned mask) const { return mask != 0 && (bits & mask) == mask; }
  mms::Value Value() const { return detail::bitsToValue(bits, kBitLen); }
  static OptFlds FromValue(const mms::Value& v) { return OptFlds(detail::bitsFromValue(v, 16)); }

  friend constexpr bool operator==(OptFlds, OptFlds) = default;
  friend constexpr OptFlds operator|(OptFlds a, OptFlds b) { return OptFlds(a.bits | b.bits); }
  friend constexpr OptFlds operator&(OptFlds a, OptFlds b) { return OptFlds(a.bits & b.bits); }
};

// Reason for inclusion of a report entry; MMS form: 7 bits. Bit 0 is reserved.
struct ReasonCode {
  static constexpr uint8_t kDchg = 1u << 1;        // data change
  static constexpr uint8_t kQchg = 1u << 2;        // quality change
  static constexpr uint8_t kDupd = 1u << 3;        // data update
  static constexpr uint8_t kIntegrity = 1u << 4;   // integrity period
  static constexpr uint8_t kGI = 1u << 5;          // general interrogation
  static constexpr uint8_t kAppTrigger = 1u << 6;  // application trigger
  static constexpr uint32_t kBitLen = 7;

  uint8_t bits = 0;

  constexpr ReasonCode() = default;
  constexpr explicit ReasonCode(unsigned b) : bits(static_cast<uint8_t>(b)) {}

  constexpr bool Has(unsigned mask) const { return mask != 0 && (bits & mask) == mask; }
  mms::Value Value() const { return detail::bitsToValue(bits, kBitLen); }
  // "dchg|qchg|dupd|integrity|gi|app-trigger" for the set bits in this
  // order; "none" when no named bit is set.
  std::string String() const;
  static ReasonCode FromValue(const mms::Value& v) { return ReasonCode(detail::bitsFromValue(v, 8)); }

  friend constexpr bool operator==(ReasonCode, ReasonCode) = default;
  friend constexpr ReasonCode operator|(ReasonCode a, ReasonCode b) { return ReasonCode(a.bits | b.bits); }
  friend constexpr ReasonCode operator&(ReasonCode a, ReasonCode b) { return ReasonCode(a.bits & b.bits); }
};

// Quality (IEC 61850-8-1 quality bit string: validity in bits 0 and 1, the
// detail flags, source, test, operator blocked); MMS form: 13 bits. 0 is
// good. Callers set whole values; bits 13 to 15 never reach the wire.
struct Quality {
  static constexpr uint32_t kBitLen = 13;

  uint16_t bits = 0;

  constexpr Quality() = default;
  constexpr explicit Quality(unsigned b) : bits(static_cast<uint16_t>(b)) {}

  mms::Value Value() const { return detail::bitsToValue(bits, kBitLen); }
  static Quality FromValue(const mms::Value& v) { return Quality(detail::bitsFromValue(v, 16)); }

  friend constexpr bool operator==(Quality, Quality) = default;
};

}  // namespace ostrel::model
