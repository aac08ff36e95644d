#include <algorithm>

#include <QWidget>

#include "game_fields.hpp"
#include "wurlix_client_gui.hpp"

namespace wurlix {

void WurlixClientGUI::handle_game_update(const Json& msg) {
  namespace gf = game_fields;

  if (game_over_win) game_over_win->close();

  is_host = my_name == gf::text(msg, "host");

  const Json* scores_list = gf::member(msg, "highscores");
  highscores = scores_list && scores_list->is_array() ? *scores_list : Json::array();

  // A roll shows as dice that differ from the previous update's and are not
  // all blank; a finished turn as rolls_left going back to 3 without a roll.
  // Nothing is known before the first update, so it never cues.
  const std::vector<int> new_dice = gf::dice_values(msg);
  bool animate = false;
  if (!prev_dice_values.empty()) {
    const bool rolled =
        new_dice != prev_dice_values &&
        std::any_of(new_dice.begin(), new_dice.end(), [](int v) { return v > 0; });
    if (rolled) {
      sounds.play_roll();
      animate = true;
    } else if (gf::integer(msg, "rolls_left", -1) == 3 && !game_data.is_null() &&
               gf::integer(game_data, "rolls_left", -1) != 3) {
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
