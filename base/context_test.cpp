/*
 * Exercises deadlines, cancellation and typed values through the public handle alone. Each test
 * builds a small chain from the shared background root and checks what a derived context inherits.
 * Short timeouts are meant to expire, while the 5 s and 10 s ones only bound the wait should a
 * wake-up be missed.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline().has_value());
}

TEST(Context, DeadlineIsEarliestAlongTheChain) {
  Context outer = Context::background().withTimeout(50ms);
  Context inner = outer.withTimeout(10s);
  // The inner 10 s limit is cut to the outer one's time point, so the two are equal and the wait
  // below ends after about 50 ms.
  EXPECT_EQ(inner.deadline(), outer.deadline());
  EXPECT_TRUE(inner.waitUntil(Clock::now() + 5s));
  ASSERT_TRUE(inner.err().has_value());
  EXPECT_TRUE(inner.err()->is(errDeadlineExceeded()));
}

TEST(Context, CancelReachesChildrenNotParent) {
  Context parent = Context::background().withCancel();
  Context child = parent.withTimeout(10s);
  Context sibling = Context::background().withCancel();
  // The thread may start waiting before or after the cancel; both work, because waitUntil tests
  // the flag under the node's lock before it sleeps.
  std::thread waiter([&] { EXPECT_TRUE(child.waitUntil(Clock::now() + 10s)); });
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(child.err()->is(errCanceled()));
  EXPECT_FALSE(sibling.done());

  Context c2 = Context::background().withCancel();
  Context grandchild = c2.withCancel();
  grandchild.cancel();
  EXPECT_FALSE(c2.done());
  Context late = parent.withCancel();  // derived after cancel: done at once
  EXPECT_TRUE(late.done());
}

TEST(Context, OnlyCancellableContextsCanBeCancelled) {
  // Neither the root nor a value context has a cancellation of its own.
  Context::background().cancel();
  EXPECT_FALSE(Context::background().done());
  // A context derived from a cancelled parent is cancelled at birth, so a root that had been ended
  // would show here.
  EXPECT_FALSE(Context::background().withCancel().done());
  EXPECT_FALSE(Context::background().withTimeout(10s).done());

  Context valueCtx = Context::background().withValue<int>(1);
  valueCtx.cancel();
  EXPECT_FALSE(valueCtx.done());
  EXPECT_FALSE(valueCtx.withCancel().done());

  // A value context below a cancellable one still ends with it.
  Context parent = Context::background().withCancel();
  Context valued = parent.withValue<int>(2);
  parent.cancel();
  EXPECT_TRUE(valued.done());
  EXPECT_TRUE(valued.err()->is(errCanceled()));
}

struct KeyA {};
struct KeyB {};

TEST(Context, ValuesAreFoundByKeyTypeNearestFirst) {
  Context c = Context::background().withValue<KeyA>(std::string("t1")).withValue<KeyB>(true);
  Context d = c.withValue<KeyA>(42);
  ASSERT_NE(c.value<KeyA>(), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.value<KeyA>()), "t1");
  EXPECT_EQ(std::any_cast<int>(*d.value<KeyA>()), 42);
  // Context d has no KeyB entry of its own, so the lookup climbs to c.
  EXPECT_TRUE(std::any_cast<bool>(*d.value<KeyB>()));
  EXPECT_EQ(Context::background().value<KeyA>(), nullptr);
}

}  // namespace
}  // namespace base
