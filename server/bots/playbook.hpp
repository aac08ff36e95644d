#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "server/bots/bot_strategy.hpp"
#include "server/bots/coach.hpp"

namespace wurlix::bots {

// The strategies of every computer player and the coach behind the server's
// advice, shared by every table of a server. The exact table is built or
// loaded on another thread and arrives later (set_table, on the thread that
// uses the playbook); until then hard plays like medium and there is no coach.
// The moment table (chances to win) follows it; until then meister plays like
// hard and the coach gives no advice for winning.
class Playbook {
 public:
  // `want_table` is called once, the first time anything needs the exact
  // table: a server that never needs it never builds it.
  explicit Playbook(std::function<void()> want_table = {});

  void set_table(std::shared_ptr<const ValueTable> table);
  void set_moments(std::shared_ptr<const MomentTable> moments);
  bool has_table() const { return coach_.has_value(); }

  const Strategy& strategy(Level level) const;
  // The coach, or nullptr (asking for the table) while it is not there.
  const Coach* coach() const;
  // Asks for the table now, so that it is there when it is needed.
  void want_table() const;

 private:
  mutable std::function<void()> want_table_;
  Strategy easy_{Level::easy};
  Strategy medium_{Level::medium};
  Strategy hard_{Level::hard};
  Strategy meister_{Level::meister};
  std::shared_ptr<const ValueTable> table_;
  std::optional<Coach> coach_;
};

}  // namespace wurlix::bots
