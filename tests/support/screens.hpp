#pragma once

// The client's screens built on their own, as the controller builds them, for
// tests of what a screen shows and signals without a controller around it.

#include <string>

#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "client/screens/accessibility.hpp"
#include "client/screens/chat_panel.hpp"
#include "client/screens/die_canvas.hpp"
#include "client/screens/elided_label.hpp"
#include "client/screens/game_table.hpp"
#include "client/screens/standings.hpp"
#include "client/screens/style.hpp"
#include "core/protocol/messages.hpp"
#include "tests/support/game_messages.hpp"

namespace wurlix::test {

// A main window of the client's fixed size and background, with what screen
// readers are told installed.
struct MainWindow {
  QWidget root;

  MainWindow() {
    root.setFixedSize(1000, 850);
    QPalette palette = root.palette();
    palette.setColor(QPalette::Window, ui::make_palette().at("bg"));
    root.setPalette(palette);
    root.setAutoFillBackground(true);
    ui::install_accessibility();
  }

  template <class T>
  T* find(const QString& name) const {
    return root.findChild<T*>(name);
  }
};

// The game table as `my_name` sees it, in a shown main window, with a chat
// panel in its place unless asked without (the table works either way).
struct TableScreen : MainWindow {
  std::string my_name;
  GameTable* table = nullptr;
  QPointer<ChatPanel> chat;

  explicit TableScreen(const std::string& name = "Anna", bool is_host = true, bool with_chat = true)
      : my_name(name) {
    table = new GameTable(ui::make_palette(), &root, my_name, is_host, [this, with_chat](QWidget* parent) -> QFrame* {
      if (with_chat) chat = new ChatPanel(ui::make_palette(), parent);
      return chat.data();
    });
    root.show();
  }

  // Shows a GAME_UPDATE as the controller does, read once.
  void show(const Json& update) { table->show_table(protocol::read_table(update), my_name); }
};

// What a game table signals, in order: "die 2", "roll", "category Chance",
// "highscores", "restart", "end".
class TableSignals {
 public:
  explicit TableSignals(GameTable* table) {
    QObject::connect(table, &GameTable::die_clicked, &context_, [this](int i) { seen << QString("die %1").arg(i); });
    QObject::connect(table, &GameTable::roll_clicked, &context_, [this] { seen << "roll"; });
    QObject::connect(table, &GameTable::category_chosen, &context_,
                     [this](const QString& category) { seen << "category " + category; });
    QObject::connect(table, &GameTable::highscores_clicked, &context_, [this] { seen << "highscores"; });
    QObject::connect(table, &GameTable::restart_clicked, &context_, [this] { seen << "restart"; });
    QObject::connect(table, &GameTable::end_clicked, &context_, [this] { seen << "end"; });
  }

  QStringList seen;

 private:
  QObject context_;
};

}  // namespace wurlix::test
