// MMS TypeSpecification: byte-exact encodings, decoding with its errors and
// limits, round trips and default values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "support/hex.hpp"
#include "value/typespec.hpp"
#include "value/value.hpp"

namespace ostrel::mms {
namespace {

using testing::FromHex;
using testing::ToHex;

// Gives a type that BER() cannot encode a printable marker, so kinds such as None can sit in the
// same table as the encodable ones.
std::string berHex(const TypeSpec& t) {
  auto e = t.BER();
  return e ? ToHex(e->Encode()) : "<absent>";
}

// The octets from FromHex are a temporary that dies at the end of this statement. The callers
// therefore read kinds, names and components after the input is gone.
Result<TypeSpec> decodeHex(const std::string& hex) { return DecodeTypeSpec(FromHex(hex)); }

// An IEC 61850 measured value: {mag {f}, q, t}.
TypeSpec measuredValue() {
  // The order of the components is relied on elsewhere: CopyIsDeep changes mag as component 0 and
  // q as component 1, and the default value texts list mag, q and t in this order.
  return TypeSpec::StructOf({
      Component("mag", TypeSpec::StructOf({Component("f", TypeSpec::Of(Type::Float32))})),
      Component("q", TypeSpec::Of(Type::BitString, -13)),
      Component("t", TypeSpec::Of(Type::UTCTime)),
  });
}

// Sizes are signed integers in the fewest octets that keep the sign. 255 becomes 00 FF, because FF
// alone would read as -1; -13 becomes F3 (256 - 13 = 243) and -255 becomes FF 01. A floating point
// type holds two integers, total width and exponent width: 32 and 8, or 64 and 11.
TEST(TypeSpecBERTest, Encodes) {
  // The stVal row shows how lengths add up from the inside: the boolean takes 2 octets, its [1]
  // wrapper 4 and the name 7, so the sequence holds 11 (0B), the component list 13 (0D) and the
  // structure 15 (0F).
  const std::pair<TypeSpec, const char*> cases[] = {
      {TypeSpec::Of(Type::Boolean), "83 00"},
      {TypeSpec::Of(Type::VisibleString, 255), "8A 02 00 FF"},
      {TypeSpec::Of(Type::OctetString, -64), "89 01 C0"},
      {TypeSpec::Of(Type::UTCTime), "91 00"},
      {TypeSpec::Of(Type::BinaryTime), "8C 01 FF"},
      {TypeSpec::Of(Type::GeneralizedTime), "8B 00"},
      {TypeSpec::Of(Type::Float32), "A7 06 02 01 20 02 01 08"},
      {TypeSpec::Of(Type::Float64), "A7 06 02 01 40 02 01 0B"},
      {TypeSpec::Of(Type::BitString, 13), "84 01 0D"},
      {TypeSpec::Of(Type::BitString, -13), "84 01 F3"},
      {TypeSpec::Of(Type::Integer, 32), "85 01 20"},
      {TypeSpec::Of(Type::Unsigned, 128), "86 02 00 80"},
      {TypeSpec::Of(Type::MMSString, -255), "90 02 FF 01"},
      {TypeSpec::ArrayOf(3, TypeSpec::Of(Type::Boolean)), "A1 07 81 01 03 A2 02 83 00"},
      {TypeSpec::StructOf({Component("stVal", TypeSpec::Of(Type::Boolean))}),
       "A2 0F A1 0D 30 0B 80 05 73 74 56 61 6C A1 02 83 00"},
      // A component without a name still carries an empty [0].
      {TypeSpec::StructOf({Component("", TypeSpec::Of(Type::Boolean))}), "A2 0A A1 08 30 06 80 00 A1 02 83 00"},
      {TypeSpec::StructOf({}), "A2 02 A1 00"},
      {TypeSpec::Of(Type::None), "<absent>"},
      {TypeSpec::Of(Type::DataAccessError), "<absent>"},
  };
  for (const auto& [t, hex] : cases) {
    // The expected hex goes through FromHex and ToHex, so the spacing and letter case of the table
    // don't matter. The marker is not hex and has to skip that step.
    std::string want = std::string(hex) == "<absent>" ? hex : ToHex(FromHex(hex));
    EXPECT_EQ(berHex(t), want) << hex;
  }
}

// Encodes each type, decodes the octets and compares the two trees. Sizes keep their sign on the
// way, so a variable length of -64 must not come back as 64, and a structure without components
// must come back as one.
TEST(TypeSpecRoundTripTest, NestedTypes) {
  const TypeSpec cases[] = {
      measuredValue(),
      TypeSpec::ArrayOf(4, measuredValue()),
      TypeSpec::StructOf({Component("Oper", TypeSpec::StructOf({
                                                Component("ctlVal", TypeSpec::Of(Type::Boolean)),
                                                Component("origin", TypeSpec::StructOf({
                                                                        Component("orCat", TypeSpec::Of(Type::Integer, 8)),
                                                                        Component("orIdent", TypeSpec::Of(Type::OctetString, -64)),
                                                                    })),
                                                Component("ctlNum", TypeSpec::Of(Type::Unsigned, 8)),
                                                Component("T", TypeSpec::Of(Type::UTCTime)),
                                                Component("Test", TypeSpec::Of(Type::Boolean)),
                                                Component("Check", TypeSpec::Of(Type::BitString, -2)),
                                            })),
                          Component("d", TypeSpec::Of(Type::VisibleString, -255)),
                          Component("x", TypeSpec::Of(Type::MMSString, -32)),
                          Component("g", TypeSpec::Of(Type::GeneralizedTime)),
                          Component("b", TypeSpec::Of(Type::BinaryTime)),
                          Component("dbl", TypeSpec::Of(Type::Float64)),
                          Component("empty", TypeSpec::StructOf({}))}),
  };
  for (const TypeSpec& t : cases) {
    auto e = t.BER();
    // BER() gives nothing for a type it cannot encode, so this has to hold before the element is
    // used.
    ASSERT_TRUE(e);
    auto wire = e->Encode();
    auto back = DecodeTypeSpec(wire);
    ASSERT_TRUE(back) << back.error().Text();
    // The comparison covers the whole tree, down to names and sizes of nested components. On a
    // mismatch the octets are printed, which can be traced by hand.
    EXPECT_TRUE(*back == t) << ToHex(wire);
  }
}

TEST(DecodeTypeSpecTest, AcceptsWhatIsNotSent) {
  // Packed flags, unnamed components, other float widths, a binary-time
  // without content, trailing octets after the element.
  auto arr = decodeHex("A1 0A 80 01 00 81 01 02 A2 02 83 00");
  // The content is three elements: a packed flag of 0 (80 01 00), the count 2 (81 01 02) and the
  // element type (A2 02 83 00), 3 + 3 + 4 = 10 octets, hence 0A. The flag is read past and leaves
  // no trace in the result.
  ASSERT_TRUE(arr) << arr.error().Text();
  EXPECT_EQ(arr->kind, Type::Array);
  EXPECT_EQ(arr->elements, 2u);
  // Stops here if the element type is missing, since the next line follows the pointer.
  ASSERT_TRUE(arr->element);
  EXPECT_EQ(arr->element->kind, Type::Boolean);

  auto st = decodeHex("A2 15 80 01 FF A1 10 30 04 A1 02 83 00 30 08 80 01 78 A1 03 85 01 08 FF");
  // The outer length 15 is 21 octets: 3 for the packed flag, 2 for the list header and 16 for two
  // components of 6 and 10 octets. The final FF lies behind the element and is ignored. The first
  // component has no [0] at all and gets an empty name; 78 is the letter x.
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(st->components.size(), 2u);
  EXPECT_EQ(st->components[0].name, "");
  EXPECT_EQ(st->components[0].type->kind, Type::Boolean);
  EXPECT_EQ(st->components[1].name, "x");
  EXPECT_EQ(st->components[1].type->kind, Type::Integer);
  EXPECT_EQ(st->components[1].type->size, 8);

  auto noNames = decodeHex("A2 0F A1 0D 30 04 A1 02 83 00 30 05 A1 03 85 01 08");
  // Two components without names are both kept, in wire order. A name is not a key here, so two
  // equal ones, even empty, neither clash nor merge.
  ASSERT_TRUE(noNames) << noNames.error().Text();
  ASSERT_EQ(noNames->components.size(), 2u);
  EXPECT_EQ(noNames->components[0].name, "");
  EXPECT_EQ(noNames->components[0].type->kind, Type::Boolean);
  EXPECT_EQ(noNames->components[1].name, "");
  EXPECT_EQ(noNames->components[1].type->kind, Type::Integer);
  EXPECT_EQ(noNames->components[1].type->size, 8);

  // The total width alone picks the float kind: 24 and 32 give Float32, 33 and 64 give Float64. A
  // floating point type that ends after its first integer is therefore still accepted.
  const std::pair<const char*, Type> kinds[] = {
      {"A7 06 02 01 40 02 01 0B", Type::Float64},
      {"A7 06 02 01 20 02 01 08", Type::Float32},
      {"A7 03 02 01 18", Type::Float32},  // the exponent width is not read
      {"A7 03 02 01 21", Type::Float64},
      {"8C 00", Type::BinaryTime},
      {"83 00 FF FF", Type::Boolean},
      {"91 00", Type::UTCTime},
      {"8B 00", Type::GeneralizedTime},
  };
  for (auto [hex, kind] : kinds) {
    auto t = decodeHex(hex);
    ASSERT_TRUE(t) << hex << ": " << t.error().Text();
    EXPECT_EQ(t->kind, kind) << hex;
  }
}

// Each text is the context followed by the fixed asn1 error it wraps. Offsets count from the start
// of the content being read, not of the whole input: in A1 03 81 01 03 the count takes the 3
// content octets, so the missing element type is reported at offset 3. The 8A row claims
// 4294967295 octets of content and fails right after its 6 header octets.
TEST(DecodeTypeSpecTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "reading tag at offset 0: asn1: truncated element"},
      {"80 00", "mms: unsupported type specification tag [0]: asn1: unexpected element"},
      {"A0 03 80 01 41", "mms: unsupported type specification tag [0]: asn1: unexpected element"},
      {"88 00", "mms: unsupported type specification tag [8]: asn1: unexpected element"},
      {"03 00", "mms: type specification tag [UNIVERSAL 3 primitive]: asn1: unexpected element"},
      {"43 00", "mms: type specification tag [APPLICATION 3 primitive]: asn1: unexpected element"},
      {"A1 04 A2 02 83 00", "expected [CONTEXT 1 primitive], got [CONTEXT 2 constructed]: asn1: unexpected element"},
      {"A1 03 81 01 03", "reading tag at offset 3: asn1: truncated element"},
      {"A2 04 30 02 83 00", "expected [CONTEXT 1 constructed], got [UNIVERSAL 16 constructed]: asn1: unexpected element"},
      {"A2 06 A1 04 31 02 A1 00", "expected [UNIVERSAL 16 constructed], got [UNIVERSAL 17 constructed]: asn1: unexpected element"},
      {"84 00", "integer of 0 octets: asn1: malformed value"},
      {"86 00", "empty unsigned: asn1: malformed value"},
      {"A7 03 0A 01 20", "expected [UNIVERSAL 2 primitive], got [UNIVERSAL 10 primitive]: asn1: unexpected element"},
      {"A7 02 02 00", "integer of 0 octets: asn1: malformed value"},
      // A component whose [1] holds no type, and one without its [1].
      {"A2 06 A1 04 30 02 A1 00", "reading tag at offset 0: asn1: truncated element"},
      {"A2 07 A1 05 30 03 80 01 78", "reading tag at offset 3: asn1: truncated element"},
      {"8A 84 FF FF FF FF", "reading content at offset 6: asn1: truncated element"},
  };
  for (auto [hex, message] : cases) {
    auto t = decodeHex(hex);
    // Must stop the test when decoding succeeds, because error() is read next.
    ASSERT_FALSE(t) << hex;
    EXPECT_EQ(t.error().Text(), message) << hex;
  }
}

TEST(DecodeTypeSpecTest, NestingLimit) {
  // n nested arrays of one element around a boolean.
  auto nested = [](int n) {
    TypeSpec t = TypeSpec::Of(Type::Boolean);
    // Each pass wraps the type built so far in one more array, so n = 0 would give the bare
    // boolean and n = 32 puts it below 32 arrays.
    for (int i = 0; i < n; ++i) t = TypeSpec::ArrayOf(1, std::move(t));
    // BER() is used unchecked, which holds because booleans and arrays of them do encode.
    return t.BER()->Encode();
  };
  // The outermost type is at depth 0, so 32 arrays put the boolean at depth 32, the deepest level
  // accepted. One more array puts it at 33.
  auto ok = DecodeTypeSpec(nested(32));
  ASSERT_TRUE(ok) << ok.error().Text();
  // Points into the decoded result, which has to outlive the walk. Each step follows the element
  // pointer until the kind is no longer an array.
  const TypeSpec* p = &*ok;
  int depth = 0;
  while (p->kind == Type::Array) {
    p = p->element.get();
    ++depth;
  }
  EXPECT_EQ(depth, 32);
  EXPECT_EQ(p->kind, Type::Boolean);

  auto bad = DecodeTypeSpec(nested(33));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "mms: type nesting exceeds 32: asn1: nesting too deep");
  // Callers can tell this failure from other malformed input by the wrapped error, without
  // comparing texts.
  EXPECT_TRUE(Is(bad.error(), asn1::ErrNestingTooDeep));

  // Structures count the same way.
  TypeSpec s = TypeSpec::Of(Type::Boolean);
  // 33 structures put the boolean at the same depth of 33 as the arrays above, here through the
  // component path of the decoder.
  for (int i = 0; i < 33; ++i) s = TypeSpec::StructOf({Component("c", std::move(s))});
  auto badStruct = DecodeTypeSpec(s.BER()->Encode());
  ASSERT_FALSE(badStruct);
  EXPECT_TRUE(Is(badStruct.error(), asn1::ErrNestingTooDeep));
}

// A peer's element counts and sizes are bounded by what a default value of
// the type may take, so that DefaultValue cannot be made to exhaust memory.
TEST(DecodeTypeSpecTest, RefusesTypesTooLargeToBuild) {
  // One text serves for a count, a product of counts and a bit string size alike, so it doesn't
  // tell which bound was hit.
  const char* tooLarge = "mms: type specification too large: asn1: malformed value";
  // The limit covers the whole tree. An array of kMaxTypeValues - 1 booleans passes and one more
  // element fails, which fits the array itself counting as one. Counts multiply, so 1000 * 1000 *
  // 1000 integers are refused although each count is small, and an outer count of 0 does not
  // excuse a huge inner array. Bit strings count by octets and by magnitude, so -8 *
  // kMaxTypeValues fails like its positive twin would.
  const std::pair<TypeSpec, bool> cases[] = {
      {TypeSpec::ArrayOf(kMaxTypeValues - 1, TypeSpec::Of(Type::Boolean)), true},
      {TypeSpec::ArrayOf(kMaxTypeValues, TypeSpec::Of(Type::Boolean)), false},
      {TypeSpec::ArrayOf(0xFFFFFFFF, TypeSpec::Of(Type::Boolean)), false},
      {TypeSpec::ArrayOf(1000, TypeSpec::ArrayOf(1000, TypeSpec::ArrayOf(1000, TypeSpec::Of(Type::Integer)))), false},
      {TypeSpec::ArrayOf(0, TypeSpec::ArrayOf(0xFFFFFFFF, TypeSpec::Of(Type::Boolean))), false},
      {TypeSpec::Of(Type::BitString, -8 * int64_t{kMaxTypeValues}), false},
      {TypeSpec::Of(Type::BitString, int64_t{1} << 40), false},
      {TypeSpec::Of(Type::BitString, 8 * int64_t{kMaxTypeValues - 1}), true},
      {TypeSpec::Of(Type::OctetString, int64_t{1} << 40), true},  // its default is empty
  };
  for (const auto& [given, accepted] : cases) {
    auto t = DecodeTypeSpec(given.BER()->Encode());
    // The hex in the message is cut to 40 characters, which is enough to show the outer tags and
    // counts.
    EXPECT_EQ(t.has_value(), accepted) << berHex(given).substr(0, 40);
    // The error is read only when there is one. A type accepted against the table has already been
    // reported by the line above.
    if (!accepted && !t) {
      EXPECT_EQ(t.error().Text(), tooLarge);
    }
  }
  // The count check happens on the full 64-bit numberOfElements.
  auto hugeOk = decodeHex("A1 0F 81 09 00 FF FF FF FF FF FF FF FF A2 02 83 00");
  // The nine count octets are a leading 00, which keeps the number positive, and eight FF, so the
  // count is 2^64 - 1. It must be refused as too large, not as a malformed integer.
  ASSERT_FALSE(hugeOk);
  EXPECT_EQ(hugeOk.error().Text(), tooLarge);
}

// For a bit string the magnitude of the size gives the number of zero bits, so -13 yields 13 of
// them. For octet and text strings the size is just a bound and the default is empty. Kinds that
// hold no data, None and DataAccessError, give an absent value, printed as <nil>.
TEST(DefaultValueTest, Shapes) {
  const std::pair<TypeSpec, const char*> cases[] = {
      {TypeSpec::Of(Type::Boolean), "false"},
      {TypeSpec::Of(Type::Integer, 32), "0"},
      {TypeSpec::Of(Type::Unsigned, 8), "0"},
      {TypeSpec::Of(Type::Float32), "0"},
      {TypeSpec::Of(Type::Float64), "0"},
      {TypeSpec::Of(Type::BitString, -13), "0000000000000"},
      {TypeSpec::Of(Type::BitString, 2), "00"},
      {TypeSpec::Of(Type::OctetString, 8), ""},
      {TypeSpec::Of(Type::VisibleString, 255), "\"\""},
      {TypeSpec::Of(Type::MMSString, -255), "\"\""},
      {TypeSpec::Of(Type::GeneralizedTime), "\"\""},
      {TypeSpec::Of(Type::BinaryTime), "1984-01-01T00:00:00Z"},
      {TypeSpec::Of(Type::UTCTime), "1970-01-01T00:00:00Z"},
      {TypeSpec::Of(Type::None), "<nil>"},
      {TypeSpec::Of(Type::DataAccessError), "<nil>"},
      {TypeSpec::ArrayOf(3, TypeSpec::Of(Type::Boolean)), "[false, false, false]"},
      {measuredValue(), "{{0}, 0000000000000, 1970-01-01T00:00:00Z}"},
      {TypeSpec::ArrayOf(2, measuredValue()),
       "[{{0}, 0000000000000, 1970-01-01T00:00:00Z}, {{0}, 0000000000000, 1970-01-01T00:00:00Z}]"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(t.DefaultValue().String(), text) << text;

  Value bits = TypeSpec::Of(Type::BitString, -13).DefaultValue();
  EXPECT_EQ(bits.Type(), Type::BitString);
  EXPECT_EQ(bits.BitLen(), 13u);
  // 13 bits need (13 + 7) / 8 = 2 octets.
  EXPECT_EQ(bits.Bytes().size(), 2u);
  // The default is the six-octet form of binary time, with a day count, and not the four-octet
  // one.
  EXPECT_EQ(TypeSpec::Of(Type::BinaryTime).DefaultValue().Bytes().size(), 6u);
  EXPECT_EQ(TypeSpec::Of(Type::UTCTime).DefaultValue().Bytes().size(), 8u);
  // An empty text looks the same for several kinds, so the kind of these defaults is checked by
  // itself.
  EXPECT_EQ(TypeSpec::Of(Type::OctetString).DefaultValue().Type(), Type::OctetString);
  EXPECT_EQ(TypeSpec::Of(Type::GeneralizedTime).DefaultValue().Type(), Type::GeneralizedTime);
}

// Joins both halves: a type read from the wire, not one built in code, is turned into a value. The
// names stay in the type, and the value holds just the members in order.
TEST(DefaultValueTest, DecodedTypeGivesItsShape) {
  auto t = decodeHex("A2 0F A1 0D 30 0B 80 05 73 74 56 61 6C A1 02 83 00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->components[0].name, "stVal");
  EXPECT_EQ(t->DefaultValue().String(), "{false}");
}

TEST(TypeSpecTest, CopyIsDeep) {
  TypeSpec a = TypeSpec::ArrayOf(2, measuredValue());
  TypeSpec b = a;
  // The writes go through b's own pointers, two levels down. If a copy shared its element or
  // component types, the size of a's q would become 2 as well.
  b.element->components[1].type->size = 2;
  b.element->components[0].name = "x";
  EXPECT_EQ(a.element->components[1].type->size, -13);
  EXPECT_EQ(a.element->components[0].name, "mag");
  EXPECT_FALSE(a == b);
  // Assigns over a tree that already has content, unlike the copy construction above. The changed
  // size and name must be replaced, not merged.
  b = a;
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace ostrel::mms
