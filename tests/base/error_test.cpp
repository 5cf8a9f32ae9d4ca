/*
 * Checks errors as chains: wrapping adds text in front while is and as still find the sentinel or
 * payload underneath, and the VB_TRY macros hand a failure on to the caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velmarin::base {
namespace {

const Error ErrAlvo = Error::Sentinel("alvo");

struct Codigo {
  int status;
};

TEST(Error, WrapChainsTextsAndKeepsIdentity) {
  Error e = wrap("instalar serviço", wrap("abrir", ErrAlvo));
  EXPECT_EQ(e.text(), "instalar serviço: abrir: alvo");
  EXPECT_TRUE(is(e, ErrAlvo));
  EXPECT_FALSE(is(e, Error::Sentinel("alvo")));  // same text, other identity
  EXPECT_FALSE(is(Error("alvo"), ErrAlvo));
}

TEST(Error, PlainErrorIsNeverASentinel) {
  Error plain("x");
  // Only sentinels have an identity to compare, so a plain error does not even match itself.
  EXPECT_FALSE(is(plain, plain));
}

TEST(Error, AsFindsPayloadAlongTheChain) {
  Error root = Error::WithPayload("HTTP 404", Codigo{404});
  // wrapAs replaces the whole text but keeps the chain, so the payload is still found.
  Error e = wrapAs("outra frase", wrap("passo", root));
  ASSERT_NE(as<Codigo>(e), nullptr);
  EXPECT_EQ(as<Codigo>(e)->status, 404);
  EXPECT_EQ(as<int>(e), nullptr);
  EXPECT_EQ(e.text(), "outra frase");
}

Result<int> metade(int n) {
  if (n % 2 != 0) return fail("ímpar");
  return n / 2;
}

// 8 gives 4, then 2. 6 gives 3, which is odd, so the second step fails and its error comes out.
Result<int> quarto(int n) {
  VB_TRY_ASSIGN(int m, metade(n));
  VB_TRY_ASSIGN(int q, metade(m));
  return q;
}

Result<> soPar(int n) {
  VB_TRY(metade(n));
  return {};
}

TEST(Error, TryMacrosPropagate) {
  EXPECT_EQ(quarto(8).value(), 2);
  ASSERT_FALSE(quarto(6).has_value());
  EXPECT_EQ(quarto(6).error().text(), "ímpar");
  EXPECT_TRUE(soPar(2).has_value());
  EXPECT_FALSE(soPar(3).has_value());
}

}  // namespace
}  // namespace velmarin::base
