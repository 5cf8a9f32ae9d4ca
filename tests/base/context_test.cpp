/*
 * Checks how the end of a context travels: down from a parent to its children, never up, and with
 * the cause kept as the error. Contexts are derived from Background by withCancel and withTimeout,
 * and wait_for tells by its result whether the context ended or the wait merely ran out.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmarin::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  auto root = Context::Background();
  auto mid = root.withCancel();
  // The hour is far off, so only the cancel of mid can end leaf.
  auto leaf = mid.withTimeout(1h);
  EXPECT_FALSE(leaf.done());
  mid.cancel();
  EXPECT_TRUE(leaf.done());
  ASSERT_TRUE(leaf.err());
  EXPECT_EQ(leaf.err()->text(), "context canceled");
  EXPECT_TRUE(is(*leaf.err(), ErrCanceled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.err());
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  auto root = Context::Background().withCancel();
  root.cancel();
  EXPECT_TRUE(root.withCancel().done());
}

TEST(Context, DeadlineExpiresAndIsInheritedByShorterOnly) {
  auto ctx = Context::Background().withTimeout(30ms);
  // The parent's 30 ms win over the child's hour.
  auto child = ctx.withTimeout(1h);
  EXPECT_EQ(child.deadline(), ctx.deadline());
  EXPECT_TRUE(child.wait_for(5s));
  ASSERT_TRUE(child.err());
  EXPECT_EQ(child.err()->text(), "context deadline exceeded");
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto ctx = Context::Background().withCancel();
  auto start = std::chrono::steady_clock::now();
  // Declared after ctx, so it is joined before ctx is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.wait_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Context, WaitForTimesOutWithoutCancel) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.wait_for(10ms));
  EXPECT_FALSE(ctx.err());
}

}  // namespace
}  // namespace velmarin::base
