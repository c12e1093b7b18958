#include "base/context.h"

#include <algorithm>
#include <vector>

#include "base/mutex.h"

namespace base {

const Error& errCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

// Cancellation is propagated downwards through weak child links so that
// waiters on any descendant wake up at once.
struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // effective (already min'ed with parent)
  bool cancellable = false;                   // can be done by a cancellation (this node's or an ancestor's)
  bool ownsCancel = false;                    // cancel() on this node ends it: withCancel, withDeadline, withTimeout
  std::optional<std::type_index> key;
  std::any value;

  Mutex mu;
  CondVar cv;
  bool cancelled GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<Node>> children GUARDED_BY(mu);

  bool cancelledChain() {
    for (Node* n = this; n != nullptr; n = n->parent.get()) {
      if (n->cancellable) {
        MutexLock lock(n->mu);
        if (n->cancelled) return true;
      }
    }
    return false;
  }

  void cancelTree() {
    std::vector<std::weak_ptr<Node>> kids;
    {
      MutexLock lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notifyAll();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancelTree();
    }
  }
};

Context Context::background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

// Registers `child` with `parent` so that cancelling the parent reaches it.
static void attach(const std::shared_ptr<Context::Node>& parent, const std::shared_ptr<Context::Node>& child) {
  bool already = false;
  {
    MutexLock lock(parent->mu);
    if (parent->cancelled) {
      already = true;
    } else {
      auto& kids = parent->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
      kids.push_back(child);
    }
  }
  if (already) child->cancelTree();
}

Context Context::withDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancellable = true;
  n->ownsCancel = true;
  n->deadline = node_->deadline ? std::min(*node_->deadline, deadline) : deadline;
  attach(node_, n);
  return Context(n);
}

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

Context Context::withCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancellable = true;
  n->ownsCancel = true;
  n->deadline = node_->deadline;
  attach(node_, n);
  return Context(n);
}

Context Context::withValueImpl(std::type_index key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancellable = true;
  n->deadline = node_->deadline;
  n->key = key;
  n->value = std::move(value);
  attach(node_, n);
  return Context(n);
}

void Context::cancel() const {
  // The root and value contexts have no cancellation of their own: ending
  // background() would end every context derived later, for the whole
  // process, and ending a value context would end its parent's other users.
  if (node_->ownsCancel) node_->cancelTree();
}

std::optional<Clock::time_point> Context::deadline() const { return node_->deadline; }

std::optional<Error> Context::err() const {
  if (node_->cancelledChain()) return errCanceled();
  if (node_->deadline && Clock::now() >= *node_->deadline) return errDeadlineExceeded();
  return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

bool Context::waitUntil(Clock::time_point until) const {
  if (node_->deadline) until = std::min(until, *node_->deadline);
  {
    MutexLock lock(node_->mu);
    while (!node_->cancelled && node_->cv.waitUntil(node_->mu, until)) {
    }
  }
  return done();
}

const std::any* Context::valueImpl(std::type_index key) const {
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace base
