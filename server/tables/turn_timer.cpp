#include "server/tables/turn_timer.hpp"

#include "server/game/log_text.hpp"
#include "server/game/names.hpp"

namespace wurlix::server {

namespace {

// Far more than a turn takes (at most three rolls, five holds each, an entry).
constexpr int kMaxActionsPerTurn = 32;

}  // namespace

std::string idle_turn_text(const std::string& name) {
  return name + " war zu lange still; der Server spielt diesen Zug für " + name + ".";
}

TurnTimer::TurnTimer(Game& game, std::chrono::milliseconds timeout, std::uint64_t seed, Deliver deliver,
                     QObject* parent)
    : QObject(parent), game_(game), timeout_(timeout), deliver_(std::move(deliver)), rng_(seed) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &TurnTimer::expire);
}

void TurnTimer::poke() {
  const auto current = game_.current_player();
  if (!current || game_.is_bot(*current)) {
    timer_.stop();
    watched_.reset();
    return;
  }
  const std::uint64_t turn = game_.turn_number();
  if (watched_ == turn && timer_.isActive()) return;
  watched_ = turn;
  timer_.start(timeout_);
}

void TurnTimer::expire() {
  watched_.reset();
  Outcome out = play_turn();
  if (!out.messages.empty()) deliver_(out);  // pokes again: the next turn's clock starts
}

Outcome TurnTimer::play_turn() {
  Outcome out;
  const auto current = game_.current_player();
  if (!current || game_.is_bot(*current)) return out;
  const ClientId id = *current;
  const std::string name = game_.name_of(id);
  out.log.push_back(log_quoted(name) + " has not acted for " + std::to_string(timeout_.count()) +
                    " ms: the server plays the turn");
  out.messages.push_back({std::nullopt, server_chat(idle_turn_text(name))});
  std::optional<TurnPlan> plan;
  // Ends with the entry: the next turn may be the same player's again (when
  // every other seat is empty), and that one gets its own time.
  for (int step = 0; step < kMaxActionsPerTurn && game_.current_player() == id; ++step) {
    const Json action = next_turn_action(game_, id, strategy_, rng_, plan);
    Outcome result = game_.apply_for_idle(id, action, Clock::now());
    const bool accepted = !result.messages.empty();
    append(out, std::move(result));
    if (!accepted || action["action"] == "SELECT_SCORE") break;  // refused: cannot happen, but never loop
  }
  return out;
}

}  // namespace wurlix::server
