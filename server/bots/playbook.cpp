#include "server/bots/playbook.hpp"

namespace wurlix::bots {

Playbook::Playbook(std::function<void()> want_table) : want_table_(std::move(want_table)) {}

void Playbook::set_table(std::shared_ptr<const ValueTable> table) {
  if (!table) return;
  hard_ = Strategy(Level::hard, table);
  meister_ = Strategy(Level::meister, table);
  coach_.emplace(table);
  table_ = std::move(table);
  want_table_ = {};
}

void Playbook::set_moments(std::shared_ptr<const MomentTable> moments) {
  if (!moments || !table_) return;
  meister_ = Strategy(Level::meister, table_, moments);
  coach_.emplace(table_, std::move(moments));
}

const Strategy& Playbook::strategy(Level level) const {
  switch (level) {
    case Level::easy: return easy_;
    case Level::medium: return medium_;
    case Level::hard:
      want_table();
      return hard_;
    case Level::meister:
      want_table();
      return meister_;
  }
  return medium_;
}

const Coach* Playbook::coach() const {
  if (!coach_) want_table();
  return coach_ ? &*coach_ : nullptr;
}

void Playbook::want_table() const {
  if (!want_table_) return;
  auto ask = std::move(want_table_);
  want_table_ = {};
  ask();
}

}  // namespace wurlix::bots
