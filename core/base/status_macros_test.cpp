/*
 * Runs both early-return macros inside small functions and lambdas that return std::expected, then
 * checks the value or error that comes out. The helpers text_or and done_or succeed or fail on
 * demand, and the error text tells which step stopped the function. Local lambdas cover what those
 * helpers cannot show: how often the expression runs, move-only values, assignment to members and
 * other error types.
 */
#include "core/base/status_macros.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Text = std::expected<std::string, std::string>;
using Done = std::expected<void, std::string>;

Text text_or(bool ok, std::string what) {
  if (!ok) return std::unexpected("no " + what);
  return what;
}

Done done_or(bool ok) {
  if (!ok) return std::unexpected(std::string("not done"));
  return {};
}

// Two values in one scope, so the temporaries must not clash.
Text joined(bool first, bool second) {
  VELMORA_TRY(auto a, text_or(first, "a"));
  // The reference binds into the temporary that the macro declares in this scope, so b is still
  // valid when the sum is built.
  VELMORA_TRY(const std::string& b, text_or(second, "b"));
  return a + b;
}

Text after_steps(bool first, bool second) {
  VELMORA_RETURN_IF_ERROR(done_or(first));
  VELMORA_RETURN_IF_ERROR(text_or(second, "step"));  // a value is allowed and dropped
  return "ran";
}

TEST(StatusMacros, PropagatesTheFirstErrorAndBindsValues) {
  struct Case {
    bool first, second;
    Text joined, steps;
  };
  // Row {true, false} gets past the first step and fails in the second, giving "no b" and "no
  // step". With both false only the first error shows, since the second expression is never
  // reached.
  const std::vector<Case> cases = {
      {true, true, "ab", "ran"},
      {false, true, std::unexpected("no a"), std::unexpected("not done")},
      {true, false, std::unexpected("no b"), std::unexpected("no step")},
      {false, false, std::unexpected("no a"), std::unexpected("not done")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << c.second);
    EXPECT_EQ(joined(c.first, c.second), c.joined);
    EXPECT_EQ(after_steps(c.first, c.second), c.steps);
  }
}

TEST(StatusMacros, EvaluatesTheExpressionOnce) {
  int calls = 0;
  auto counted = [&calls](bool ok) -> Text {
    ++calls;
    return text_or(ok, "x");
  };
  auto use = [&](bool ok) -> Done {
    VELMORA_TRY(auto x, counted(ok));
    VELMORA_RETURN_IF_ERROR(counted(ok));
    EXPECT_EQ(x, "x");
    return {};
  };
  ASSERT_TRUE(use(true).has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(use(false).error(), "no x");
  // The failing run returns from VELMORA_TRY before the second macro, so it adds one call to the
  // two above.
  EXPECT_EQ(calls, 3);
}

TEST(StatusMacros, MovesOnlyValuesOut) {
  auto make = [](bool ok) -> std::expected<std::unique_ptr<int>, std::string> {
    if (!ok) return std::unexpected(std::string("none"));
    return std::make_unique<int>(7);
  };
  auto take = [&](bool ok) -> std::expected<int, std::string> {
    // unique_ptr cannot be copied, so this compiles only because the macro moves the value out of
    // its temporary.
    VELMORA_TRY(std::unique_ptr<int> p, make(ok));
    return *p;
  };
  EXPECT_EQ(take(true), 7);
  EXPECT_EQ(take(false).error(), "none");
}

TEST(StatusMacros, AssignsToAnExistingLvalue) {
  struct Pair {
    std::string left, right;
  };
  auto fill = [](bool ok) -> std::expected<Pair, std::string> {
    Pair p;
    // With an lvalue as first argument the macro ends in a plain assignment instead of a
    // declaration.
    VELMORA_TRY(p.left, text_or(true, "l"));
    VELMORA_TRY(p.right, text_or(ok, "r"));
    return p;
  };
  EXPECT_EQ(fill(true)->left + fill(true)->right, "lr");
  EXPECT_EQ(fill(false).error(), "no r");
}

// Any error type flows through, and converts when the enclosing function's error type is wider.
struct Code {
  int value;
};

TEST(StatusMacros, CarriesAnyErrorType) {
  auto coded = [](bool ok) -> std::expected<int, Code> {
    if (!ok) return std::unexpected(Code{42});
    return 1;
  };
  auto same = [&](bool ok) -> std::expected<int, Code> {
    VELMORA_TRY(int v, coded(ok));
    return v + 1;
  };
  EXPECT_EQ(same(true), 2);
  EXPECT_EQ(same(false).error().value, 42);

  auto literal = [](bool ok) -> std::expected<void, const char*> {
    if (!ok) return std::unexpected("plain");
    return {};
  };
  auto widened = [&](bool ok) -> Text {
    // The const char* error becomes a std::string here, when the returned std::unexpected converts
    // to Text.
    VELMORA_RETURN_IF_ERROR(literal(ok));
    return "fine";
  };
  EXPECT_EQ(widened(true), "fine");
  EXPECT_EQ(widened(false).error(), "plain");
}

}  // namespace
