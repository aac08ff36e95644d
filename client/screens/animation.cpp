#include <algorithm>
#include <random>

#include <QPushButton>
#include <QTimer>

#include "client/screens/die_canvas.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "core/protocol/messages.hpp"
#include "core/rules/rules.hpp"

namespace wurlix {

namespace {

int random_face() {
  static std::mt19937 engine{std::random_device{}()};
  static std::uniform_int_distribution<int> face(1, kDieFaces);
  return face(engine);
}

}  // namespace

void WurlixClientGUI::animate_dice_roll(int steps_left) {
  // The table may have been replaced since the last step: then stop quietly.
  const bool table_up = std::all_of(dice_canvases.begin(), dice_canvases.end(),
                                    [](const QPointer<DieCanvas>& canvas) { return !canvas.isNull(); });
  if (!table_up) {
    is_animating = false;
    return;
  }

  if (steps_left <= 0) {
    is_animating = false;
    update_game_ui();
    return;
  }

  is_animating = true;
  if (roll_btn) roll_btn->setEnabled(false);
  // Held dice keep the face of the latest update; free dice show random faces.
  for (int i = 0; i < kDiceCount; ++i) {
    if (protocol::die_held(game_data, i))
      draw_die(dice_canvases[i], protocol::die_value(game_data, i), true);
    else
      draw_die(dice_canvases[i], random_face(), false);
  }
  QTimer::singleShot(40, context(), [this, steps_left] { animate_dice_roll(steps_left - 1); });
}

}  // namespace wurlix
