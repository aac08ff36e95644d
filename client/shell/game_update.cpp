#include <algorithm>

#include <QWidget>

#include "client/shell/wurlix_client_gui.hpp"
#include "core/protocol/messages.hpp"
#include "core/rules/rules.hpp"

namespace wurlix {

void WurlixClientGUI::handle_game_update(const Json& msg) {
  if (game_over_win) game_over_win->close();

  is_host = my_name == protocol::text(msg, "host");
  highscores = protocol::list(msg, "highscores");

  // A roll shows as dice that differ from the previous update's and are not
  // all blank; a finished turn as rolls_left going back to a full turn without
  // a roll. Nothing is known before the first update, so it never cues.
  const std::vector<int> new_dice = protocol::dice_values(msg);
  bool animate = false;
  if (!prev_dice_values.empty()) {
    const bool rolled =
        new_dice != prev_dice_values &&
        std::any_of(new_dice.begin(), new_dice.end(), [](int v) { return v > 0; });
    if (rolled) {
      sounds.play_roll();
      animate = true;
    } else if (protocol::rolls_left(msg) == kRollsPerTurn && !game_data.is_null() &&
               protocol::rolls_left(game_data) != kRollsPerTurn) {
      sounds.play_score();
    }
  }

  prev_dice_values = new_dice;
  game_data = msg;

  if (!main_game_loaded) {
    setup_game_ui();
    main_game_loaded = true;
  }

  if (animate)
    animate_dice_roll(10);
  else
    update_game_ui();
}

}  // namespace wurlix
