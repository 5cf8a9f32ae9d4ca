// The desktop mode's one-slot request for a panel window.

#include "main/sinal.h"

#include <gtest/gtest.h>

#include <future>

namespace velmarin::entry {
namespace {

TEST(SinalAbrir, RequestsMadeWhileOneIsPendingOpenThePanelOnce) {
  SinalAbrir sinal;
  sinal.postar();
  sinal.postar();
  EXPECT_TRUE(sinal.esperar());
  // The second wait finds the slot empty: only the end wakes it.
  auto segunda = std::async(std::launch::async, [&] { return sinal.esperar(); });
  sinal.encerrar();
  EXPECT_FALSE(segunda.get());
}

TEST(SinalAbrir, TheEndWinsOverAPendingRequest) {
  SinalAbrir sinal;
  sinal.postar();
  sinal.encerrar();
  EXPECT_FALSE(sinal.esperar());
  sinal.postar();
  EXPECT_FALSE(sinal.esperar()) << "requests after the end open nothing";
}

}  // namespace
}  // namespace velmarin::entry
