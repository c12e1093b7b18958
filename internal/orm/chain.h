// The callback chains that every typed operation runs through: one ordered
// list of named callbacks per kind of operation (create, query, update,
// delete), each ending with the mapper's own step (orm/steps.h).
//
//   db.callbacks().query().before("orm:query").add("tenant:query", addTenantWhere);
//
// puts a hook immediately before the mapper's step, where it can read the
// statement's context and add conditions. A callback that sets an error ends
// the chain; the operation returns that error.
//
// Thread safety: callbacks may be registered at any time, from any thread;
// each run sees the chain as it stood when the run started (copy on write).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/orm/statement.h"

namespace orm {

using Callback = std::function<void(Statement&)>;

// An ordered list of named callbacks. Names are unique within a chain.
class Chain {
 public:
  class Registration {
   public:
    // Inserts `fn` under `name` immediately before the anchor. Fails for a
    // duplicate name or an unknown anchor.
    base::Status add(std::string name, Callback fn);

   private:
    friend class Chain;
    Registration(Chain& chain, std::string anchor) : chain_(chain), anchor_(std::move(anchor)) {}
    Chain& chain_;
    std::string anchor_;
  };

  // Immediately before the callback called `name`.
  Registration before(std::string name) { return Registration(*this, std::move(name)); }
  // At the end of the chain.
  base::Status add(std::string name, Callback fn);
  std::vector<std::string> names() const EXCLUDES(mu_);

  // Runs the callbacks in order until one sets an error.
  void run(Statement& stmt) const EXCLUDES(mu_);

 private:
  struct Entry {
    std::string name;
    Callback fn;
  };
  using List = std::vector<Entry>;
  // Inserts before `anchor`, or at the end when `anchor` is empty.
  base::Status insert(const std::string& anchor, std::string name, Callback fn) EXCLUDES(mu_);
  // The chain as it stands now.
  std::shared_ptr<const List> snapshot() const EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::shared_ptr<const List> list_ GUARDED_BY(mu_) = std::make_shared<List>();  // copy on write
};

class Callbacks {
 public:
  Chain& create() { return create_; }
  Chain& query() { return query_; }
  Chain& update() { return update_; }
  Chain& del() { return delete_; }
  Chain& chain(Op op);

 private:
  Chain create_, query_, update_, delete_;
};

}  // namespace orm
