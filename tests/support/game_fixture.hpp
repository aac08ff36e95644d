#pragma once

#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "client/screens/die_canvas.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "tests/support/widgets.hpp"

namespace wurlix::test {

using Cue = ClientSoundManager::Cue;

// A client with its main window, as the program has it, with every cue it
// asks for recorded.
struct Client {
  QWidget root;
  WurlixClientGUI gui{&root};
  std::vector<Cue> cues;

  explicit Client(const std::string& name = "Anna") {
    gui.my_name = name;
    gui.sounds.on_cue = [this](Cue cue) { cues.push_back(cue); };
    root.show();
  }

  template <class T>
  T* find(const QString& name) const {
    return root.findChild<T*>(name);
  }
};

inline Json sheet_of(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json sheet = Json::object();
  for (const auto& [category, value] : entries) sheet[category] = value;
  return sheet;
}

// A complete GAME_UPDATE as the server sends it.
inline Json game_update(std::vector<int> dice, int rolls_left, const std::string& current,
                        Json scores = Json::object(), std::vector<bool> held = {},
                        const std::string& host = "Anna") {
  held.resize(5, false);
  if (scores.empty()) scores = Json{{"Anna", Json::object()}, {"Ben", Json::object()}};
  return Json{{"type", "GAME_UPDATE"},   {"host", host},
              {"highscores", Json::array()}, {"dice_values", dice},
              {"dice_held", held},       {"rolls_left", rolls_left},
              {"current_player", current}, {"scores", scores}};
}

}  // namespace wurlix::test
