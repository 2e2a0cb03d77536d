/*
 * Builds short cause chains and inspects them from the outermost error: the text that wrapping
 * produces, identity against a fixed error, and payload lookup by type. The later tests send such
 * errors through Result and Status, where Fail makes the failure and error() reads it back.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

const Error ErrFixed{"pkg: fixed failure"};

struct Code {
  int value;
};

TEST(Error, WrapAppendsCauseTextAndKeepsIdentity) {
  Error inner = Wrapf(ErrFixed, "reading tag at offset {}", 3);
  Error outer = Error::Wrap("mms: COTP accept", inner);
  EXPECT_EQ(inner.Text(), "reading tag at offset 3: pkg: fixed failure");
  EXPECT_EQ(outer.Text(), "mms: COTP accept: reading tag at offset 3: pkg: fixed failure");
  EXPECT_TRUE(Is(outer, ErrFixed));
  EXPECT_TRUE(Is(ErrFixed, ErrFixed));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("pkg: fixed failure"), ErrFixed));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), inner.Text());
  EXPECT_EQ(ErrFixed.Cause(), nullptr);
}

TEST(Error, PayloadFoundThroughWrapping) {
  Error coded = Error::WithPayload("mms: object-non-existent", Code{10});
  // Two wraps sit above the payload, so As has to walk the causes: the "client" text, then
  // "middle", then coded, where it finds 10.
  Error wrapped = Wrapf(Error::Wrap("middle", coded), "client: RCB write {}", "RptEna");
  const Code* c = As<Code>(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value, 10);
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<Code>(ErrFixed), nullptr);
}

TEST(Error, TextWithAttachedCauseDoesNotRepeatIt) {
  // A failure worded on its own that still unwraps to the lower error.
  Error lower = Error::WithPayload("mms: object-access-denied", Code{3});
  // The outer payload is the int 7 and the cause carries a Code, so one chain answers both As<int>
  // and As<Code>.
  Error e = Error::WithPayload("client: control operate failed: blocked-by-interlocking", 7, lower);
  EXPECT_EQ(e.Text(), "client: control operate failed: blocked-by-interlocking");
  EXPECT_EQ(*As<int>(e), 7);
  EXPECT_EQ(As<Code>(e)->value, 3);
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("odd {}", v));
    return v / 2;
  };
  auto r = half(4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "odd 3");
  Status ok;
  EXPECT_TRUE(ok);
  Status failed = Fail(ErrFixed);
  EXPECT_TRUE(Is(failed.error(), ErrFixed));
  EXPECT_EQ(fmt::format("[{}]", ErrFixed), "[pkg: fixed failure]");
}

TEST(Error, ResultMovesAndCopiesOwningValues) {
  Result<std::vector<std::string>> a = std::vector<std::string>{"x", "y"};
  Result<std::vector<std::string>> b = a;
  // Overwriting b with a failure must leave a with both its strings, which shows that the copy
  // owns its own vector.
  b = Fail(Error("gone"));
  EXPECT_EQ(a->size(), 2u);
  EXPECT_FALSE(b);
  b = std::move(a);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[1], "y");
}

}  // namespace
}  // namespace ostrel
