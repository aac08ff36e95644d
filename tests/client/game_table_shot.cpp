// Shows the game table of a four-player game in the middle of a turn and
// saves a picture of the window: game_table_shot out.png [milliseconds shown]
// Run it on a real display (e.g. xvfb-run -a) to see fonts and emoji as users do.
#include <algorithm>
#include <cstdlib>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "wurlix_client_gui.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("game_table.png");
  const int shown_ms = argc > 2 ? std::max(800, std::atoi(argv[2])) : 800;

  QWidget root;
  wurlix::WurlixClientGUI gui(&root);
  root.show();
  gui.my_name = "Anna";

  using wurlix::Json;
  const Json scores{
      {"Anna", {{"Einser", 3}, {"Dreier", 9}, {"Full House", 25}, {"Chance", 22}, {"Wurlix", nullptr}}},
      {"Ben", {{"Zweier", 6}, {"Große Straße", 40}, {"Kleine Straße", 30}}},
      {"Carla", {{"Vierer", 12}, {"Dreierpasch", 0}}},
      {"Dominik", {{"Sechser", 24}, {"Viererpasch", 21}, {"Wurlix", 50}}},
  };
  auto update = [&](Json dice, Json held, int rolls_left) {
    return Json{{"type", "GAME_UPDATE"},  {"host", "Anna"},         {"highscores", Json::array()},
                {"dice_values", dice},    {"dice_held", held},      {"rolls_left", rolls_left},
                {"current_player", "Anna"}, {"scores", scores}};
  };
  gui.handle_network_message(update({0, 0, 0, 0, 0}, {false, false, false, false, false}, 3));
  gui.handle_network_message(update({4, 4, 2, 6, 4}, {true, true, false, false, true}, 1));

  // Past the roll animation, then take the picture.
  QTimer::singleShot(shown_ms, &app, [&] {
    const bool saved = root.grab().save(out);
    app.exit(saved ? 0 : 1);
  });
  return app.exec();
}
