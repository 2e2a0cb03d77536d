/*
 * Checks references of the form LD/LN.DO: how their text splits into parts, which texts are valid,
 * how parent and child steps work, and how they turn into an MMS domain and item and back. Most
 * tests run a table of inputs and expected results through one loop and print the input on a
 * mismatch. The conversion to MMS puts the FC text in as the second part of the item, and the way
 * back has to recognise it there. The last test therefore joins both directions and also pins the
 * case where they do not invert each other.
 */
#include "model/reference.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::model {

// GoogleTest finds this printer by argument-dependent lookup, which does not search an unnamed
// namespace. It therefore has to stand here, next to the type and before the unnamed namespace
// opens.
void PrintTo(const ObjectReference& r, std::ostream* os) { *os << '"' << r.String() << '"'; }

namespace {

// Copies the views into owned strings so that a path compares directly with the vector of strings
// in a table.
std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

// Splitting must also give defined results for text that is not a valid reference. Without a "/"
// the whole text is the LD and the path is empty, while "IED1LD0/" has a path of one empty
// component.
TEST(ObjectReference, Parts) {
  struct Case {
    std::string ref;
    std::string ld;
    std::vector<std::string> path;
    std::string ln;
  } cases[] = {
      {"IED1LD0/XCBR1.Pos.stVal", "IED1LD0", {"XCBR1", "Pos", "stVal"}, "XCBR1"},
      {"IED1LD0/LLN0", "IED1LD0", {"LLN0"}, "LLN0"},
      {"LLN0", "LLN0", {}, ""},
      {"IED1LD0/", "IED1LD0", {""}, ""},
      {"/XCBR1", "", {"XCBR1"}, "XCBR1"},
      {"", "", {}, ""},
      {"IED1LD0/XCBR1..Pos.", "IED1LD0", {"XCBR1", "", "Pos", ""}, "XCBR1"},
      {"A/B/C.D", "A", {"B/C", "D"}, "B/C"},  // only the first "/" separates
  };
  for (const auto& c : cases) {
    ObjectReference r(c.ref);
    EXPECT_EQ(r.String(), c.ref);
    EXPECT_EQ(r.LD(), c.ld) << c.ref;
    EXPECT_EQ(strings(r.Path()), c.path) << c.ref;
    EXPECT_EQ(r.LN(), c.ln) << c.ref;
  }
}

// Valid and ParseRef must agree: both accept a reference, or both fail with the same text. The
// message quotes the reference and escapes a quote inside it, so LD/a"b..c appears with a
// backslash before the quote.
TEST(ObjectReference, Valid) {
  struct Case {
    std::string ref;
    std::string err;  // empty: valid
  } cases[] = {
      {"IED1LD0/XCBR1.Pos.stVal", ""},
      {"IED1LD0/XCBR1", ""},
      {"IED1LD0/MMXU1.PhV.phsA.cVal.mag.f", ""},
      {"IED1LD0/", R"(model: reference "IED1LD0/" must be LD/LN.DO...)"},
      {"/XCBR1.Pos", R"(model: reference "/XCBR1.Pos" must be LD/LN.DO...)"},
      {"IED1LD0", R"(model: reference "IED1LD0" must be LD/LN.DO...)"},
      {"", R"(model: reference "" must be LD/LN.DO...)"},
      {"/", R"(model: reference "/" must be LD/LN.DO...)"},
      {"IED1LD0/XCBR1..Pos", R"(model: reference "IED1LD0/XCBR1..Pos" has empty component)"},
      {"IED1LD0/.XCBR1", R"(model: reference "IED1LD0/.XCBR1" has empty component)"},
      {"IED1LD0/XCBR1.Pos.", R"(model: reference "IED1LD0/XCBR1.Pos." has empty component)"},
      {"IED1LD0/.", R"(model: reference "IED1LD0/." has empty component)"},
      // The first rule is checked first.
      {"./", R"(model: reference "./" must be LD/LN.DO...)"},
      // Dots in the LD are not path components.
      {"IED.LD0/XCBR1", ""},
      {"LD/a\"b", ""},
      {"LD/a\"b..c", R"(model: reference "LD/a\"b..c" has empty component)"},
  };
  for (const auto& c : cases) {
    ObjectReference r(c.ref);
    auto st = r.Valid();
    auto parsed = ParseRef(c.ref);
    if (c.err.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st) << c.ref << ": " << st.error().Text();
      ASSERT_TRUE(parsed) << c.ref;
      EXPECT_EQ(*parsed, r);
    } else {
      ASSERT_FALSE(st) << c.ref;
      EXPECT_EQ(st.error().Text(), c.err);
      ASSERT_FALSE(parsed) << c.ref;
      EXPECT_EQ(parsed.error().Text(), c.err);
    }
  }
}

// Parent drops the last component, but LD/LN has no parent reference: one step up from it gives
// the empty reference, not the bare LD. For r that happens at the third step.
TEST(ObjectReference, ChildAndParent) {
  ObjectReference r("IED1LD0/XCBR1.Pos.stVal");
  EXPECT_EQ(r.Parent(), ObjectReference("IED1LD0/XCBR1.Pos"));
  EXPECT_EQ(r.Parent().Parent(), ObjectReference("IED1LD0/XCBR1"));
  EXPECT_EQ(r.Parent().Parent().Parent(), ObjectReference());
  EXPECT_TRUE(ObjectReference("IED1LD0/XCBR1").Parent().Empty());
  EXPECT_TRUE(ObjectReference("IED1LD0").Parent().Empty());
  EXPECT_EQ(ObjectReference("IED1LD0/XCBR1").Child("Pos"), ObjectReference("IED1LD0/XCBR1.Pos"));
  EXPECT_EQ(ObjectReference("IED1LD0/XCBR1").Child("Pos").Child("stVal"), r);
  EXPECT_EQ(r.Parent().Child("stVal"), r);
}

TEST(ObjectReference, ComparesHashesAndFormats) {
  std::unordered_map<ObjectReference, int> m;
  m[ObjectReference("LD/LN.A")] = 1;
  m[ObjectReference("LD/LN.a")] = 2;  // case matters
  // Child builds the same text as the first key, so this finds the entry holding 1 and makes it
  // 11. The map keeps two entries, which shows that hash and equality depend on the text alone.
  m[ObjectReference("LD/LN").Child("A")] += 10;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m[ObjectReference("LD/LN.A")], 11);
  EXPECT_LT(ObjectReference("LD/A"), ObjectReference("LD/B"));
  EXPECT_NE(ObjectReference("LD/A"), ObjectReference("LD/A."));
  EXPECT_EQ(fmt::format("{}", ObjectReference("LD/LN.DO")), "LD/LN.DO");
}

// The FC goes in behind the LN, and the dots of the path become "$". None and Any add no part, and
// a code without a name is written as FC(21). "LD/" still has one empty component, hence the item
// "$ST", whereas "LLN0" has no path and gives an empty item even with an FC.
TEST(ObjectReference, ToMMS) {
  struct Case {
    std::string ref;
    FC fc;
    std::string domain, item;
  } cases[] = {
      {"IED1LD0/MMXU1.PhV.phsA.cVal.mag.f", FC::MX, "IED1LD0", "MMXU1$MX$PhV$phsA$cVal$mag$f"},
      {"IED1LD0/LLN0", FC::ST, "IED1LD0", "LLN0$ST"},
      {"IED1LD0/XCBR1.Pos", FC::None, "IED1LD0", "XCBR1$Pos"},
      {"IED1LD0/XCBR1.Pos.stVal", FC::Any, "IED1LD0", "XCBR1$Pos$stVal"},
      {"IED1LD0/XCBR1.Pos.Oper.ctlVal", FC::CO, "IED1LD0", "XCBR1$CO$Pos$Oper$ctlVal"},
      {"IED1LD0/LLN0", FC::None, "IED1LD0", "LLN0"},
      {"IED1LD0/LLN0.brcb01", FC::BR, "IED1LD0", "LLN0$BR$brcb01"},
      {"LD/LN.DO", static_cast<FC>(21), "LD", "LN$FC(21)$DO"},
      {"LLN0", FC::ST, "LLN0", ""},  // no "/": no item at all
      {"LD/", FC::ST, "LD", "$ST"},
  };
  for (const auto& c : cases) {
    MMSName n = ObjectReference(c.ref).ToMMS(c.fc);
    EXPECT_EQ(n.domain, c.domain) << c.ref;
    EXPECT_EQ(n.item, c.item) << c.ref;
  }
}

// The second part of the item is taken out as the FC only if it parses as one; otherwise it stays
// in the reference and the FC is None. Empty parts are kept, so "XCBR1$$Pos" becomes "XCBR1..Pos".
TEST(ObjectReference, FromMMS) {
  struct Case {
    std::string domain, item;
    std::string ref;
    FC fc;
  } cases[] = {
      {"IED1LD0", "XCBR1$ST$Pos$stVal", "IED1LD0/XCBR1.Pos.stVal", FC::ST},
      {"IED1LD0", "LLN0$NamPlt", "IED1LD0/LLN0.NamPlt", FC::None},
      {"IED1LD0", "LLN0", "IED1LD0/LLN0", FC::None},
      {"IED1LD0", "LLN0$ST", "IED1LD0/LLN0", FC::ST},
      {"LD", "XCBR1$CO$Pos$Oper$ctlVal", "LD/XCBR1.Pos.Oper.ctlVal", FC::CO},
      {"LD", "XCBR1$st$Pos", "LD/XCBR1.Pos", FC::ST},        // ParseFC ignores case
      {"LD", "XCBR1$*$Pos", "LD/XCBR1.Pos", FC::Any},        // and takes the wildcard
      {"LD", "XCBR1$Pos$ST$stVal", "LD/XCBR1.Pos.ST.stVal", FC::None},  // only the second part
      {"LD", "XCBR1$MX$MX", "LD/XCBR1.MX", FC::MX},
      {"LD", "MMXU1$MX$PhV$phsA$cVal$mag$f", "LD/MMXU1.PhV.phsA.cVal.mag.f", FC::MX},
      {"LD", "XCBR1$$Pos", "LD/XCBR1..Pos", FC::None},
      {"LD", "XCBR1$ST$", "LD/XCBR1.", FC::ST},
      {"LD", "", "LD/", FC::None},
  };
  for (const auto& c : cases) {
    RefFC r = FromMMS(c.domain, c.item);
    EXPECT_EQ(r.ref.String(), c.ref) << c.item;
    EXPECT_EQ(r.fc, c.fc) << c.item;
  }
}

TEST(ObjectReference, MMSNameRoundTrip) {
  const char* refs[] = {
      "IED1LD0/LLN0",
      "IED1LD0/LLN0.Mod.stVal",
      "IED1LD0/XCBR1.Pos",
      "IED1LD0/MMXU1.PhV.phsA.cVal.mag.f",
      "IED1LD0/GGIO1.SPCSO1.Oper.origin.orIdent",
      "LD/LN.ST",  // a data object spelled like an FC is safe when an FC is given
  };
  for (const char* s : refs) {
    ObjectReference ref(s);
    ASSERT_TRUE(ref.Valid()) << s;
    // Runs through the codes 1 to 19, so the text written for each must parse back to the same
    // code.
    for (int code = 1; code <= 19; ++code) {
      auto fc = static_cast<FC>(code);
      MMSName n = ref.ToMMS(fc);
      RefFC back = FromMMS(n.domain, n.item);
      EXPECT_EQ(back.ref, ref) << s << " " << String(fc);
      EXPECT_EQ(back.fc, fc) << s << " " << String(fc);
    }
  }
  // Without an FC, the reference comes back with FC 0 ...
  for (FC fc : {FC::None, FC::Any}) {
    // Both FCs give the item "XCBR1$Pos$stVal", so Any is lost on the way and comes back as None.
    MMSName n = ObjectReference("IED1LD0/XCBR1.Pos.stVal").ToMMS(fc);
    RefFC back = FromMMS(n.domain, n.item);
    EXPECT_EQ(back.ref, ObjectReference("IED1LD0/XCBR1.Pos.stVal"));
    EXPECT_EQ(back.fc, FC::None);
  }
  // ... unless the data object is spelled like an FC text.
  MMSName n = ObjectReference("LD/LN.SV.x").ToMMS(FC::None);
  // The item is "LN$SV$x", the same as for LD/LN.x with FC SV, so the way back cannot tell the two
  // apart and takes SV as the FC.
  RefFC back = FromMMS(n.domain, n.item);
  EXPECT_EQ(back.ref, ObjectReference("LD/LN.x"));
  EXPECT_EQ(back.fc, FC::SV);
}

}  // namespace
}  // namespace ostrel::model
