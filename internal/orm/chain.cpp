#include "internal/orm/chain.h"

#include <algorithm>

#include "base/quote.h"

namespace orm {

base::Status Chain::Registration::add(std::string name, Callback fn) {
  return chain_.insert(anchor_, std::move(name), std::move(fn));
}

base::Status Chain::insert(const std::string& anchor, std::string name, Callback fn) {
  base::MutexLock lock(mu_);
  auto list = std::make_shared<List>(*list_);
  for (const Entry& e : *list) {
    if (e.name == name) return base::fail("orm: callback " + base::quote(name) + " is already registered");
  }
  auto it = list->end();
  if (!anchor.empty()) {
    it = std::find_if(list->begin(), list->end(), [&](const Entry& e) { return e.name == anchor; });
    if (it == list->end()) return base::fail("orm: callback " + base::quote(anchor) + " not found");
  }
  list->insert(it, Entry{std::move(name), std::move(fn)});
  list_ = std::move(list);
  return {};
}

base::Status Chain::add(std::string name, Callback fn) { return insert("", std::move(name), std::move(fn)); }

std::shared_ptr<const Chain::List> Chain::snapshot() const {
  base::MutexLock lock(mu_);
  return list_;
}

std::vector<std::string> Chain::names() const {
  std::vector<std::string> out;
  for (const Entry& e : *snapshot()) out.push_back(e.name);
  return out;
}

void Chain::run(Statement& stmt) const {
  const std::shared_ptr<const List> list = snapshot();
  for (const Entry& e : *list) {
    if (stmt.error) return;
    e.fn(stmt);
  }
}

Chain& Callbacks::chain(Op op) {
  switch (op) {
    case Op::Create: return create_;
    case Op::Query: return query_;
    case Op::Update: return update_;
    case Op::Delete: return delete_;
  }
  return query_;
}

}  // namespace orm
