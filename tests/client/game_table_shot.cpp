// Shows the game table of a four-player game in the middle of a turn and
// saves a picture: game_table_shot out.png [milliseconds shown] [scene]
// Scenes: "table" (the main window, default), "results" (the host's result
// window over the table), "highscores" (the highscore window over the table),
// "results-long" (the result window of eight players whose names use 32 wide
// letters or emoji); all but "table" take the whole screen, since they are
// windows of their own.
// Run it on a real display (e.g. xvfb-run -a) to see fonts and emoji as users do.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include <QApplication>
#include <QPixmap>
#include <QString>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "client/shell/wurlix_client_gui.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("game_table.png");
  const int shown_ms = argc > 2 ? std::max(800, std::atoi(argv[2])) : 800;
  const QString scene = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString("table");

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
  for (const auto& [sender, text] : {std::pair{"Ben", "Viel Glück!"}, std::pair{"Dominik", "Die Vieren halten?"},
                                     std::pair{"Anna", "Mal sehen, ob noch eine kommt."}})
    gui.handle_network_message(Json{{"type", "CHAT_MESSAGE"}, {"sender", sender}, {"text", text}});

  gui.highscores = Json::array();
  const char* names[] = {"Dominik", "Ben", "Anna", "Carla", "Emil", "Frida", "Gustav", "Hanna", "Ida", "Jonas", "Kai", "Lena"};
  for (int i = 0; i < 12; ++i) gui.highscores.push_back(Json{{"name", names[i]}, {"score", 312 - 17 * i}});
  if (scene == "results") {
    gui.handle_network_message(Json{
        {"type", "GAME_OVER"},
        {"results", {{"Anna", {{"total", 231}}}, {"Ben", {{"total", 264}}}, {"Carla", {{"total", 187}}},
                     {"Dominik", {{"total", 231}}}}},
        {"highscores", gui.highscores}});
  } else if (scene == "results-long") {
    const QString long_names[] = {QString(32, QChar('W')), QString(32, QChar('m')), QString(32, QChar(0x00C4)),
                                  QString("😀").repeated(32), QString("ÄWm😀").repeated(8),
                                  QString("Wolfgang Amadeus Mozart-Müller 8"), QString(32, QChar('M')),
                                  QString("🎲").repeated(32)};
    Json results = Json::object();
    for (int i = 0; i < 8; ++i) results[long_names[i].toStdString()] = Json{{"total", 287 - 23 * i}};
    gui.handle_network_message(Json{{"type", "GAME_OVER"}, {"results", results}, {"highscores", gui.highscores}});
  } else if (scene == "highscores") {
    gui.show_highscore_window();
  }

  // Past the roll animation, then take the picture.
  QTimer::singleShot(shown_ms, &app, [&] {
    const QPixmap picture = scene == "table" ? root.grab()
                                             : QGuiApplication::primaryScreen()->grabWindow(0).copy(root.geometry());
    const bool saved = picture.save(out);
    app.exit(saved ? 0 : 1);
  });
  return app.exec();
}
