#pragma once

#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "client/screens/die_canvas.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "tests/support/game_messages.hpp"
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

}  // namespace wurlix::test
