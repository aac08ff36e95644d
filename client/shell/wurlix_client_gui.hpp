#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include "client/screens/chat_panel.hpp"
#include "client/screens/elided_label.hpp"
#include "client/screens/game_table.hpp"
#include "client/screens/lobby_screen.hpp"
#include "client/screens/standings.hpp"
#include "client/sound/client_sound_manager.hpp"
#include "core/rules/rules.hpp"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QWidget;

namespace wurlix {

class Connection;
class DieCanvas;
class MessageMailbox;

using Json = nlohmann::ordered_json;

// The one controller of the client: owns the connection, the message queue,
// the game state and the screen on show in the main window `root`. The screens
// are widgets of their own (client/screens/): the controller builds each with
// what it shows and wires what the player does there to sends. The widget
// fields point into the screen on show and are empty once it is replaced.
class WurlixClientGUI {
 public:
  explicit WurlixClientGUI(QWidget* root);
  ~WurlixClientGUI();
  WurlixClientGUI(const WurlixClientGUI&) = delete;
  WurlixClientGUI& operator=(const WurlixClientGUI&) = delete;

  // --- dispatch (shell/dispatch.cpp)
  void handle_network_message(const Json& msg);

  // --- network (shell/connect_and_send.cpp)
  void connect_to_server();
  void send_action(const Json& action_dict);

  // --- connect and lobby (shell/show_screens.cpp; the screens are screens/connect_screen.*, lobby_screen.*)
  void show_connect_screen();
  void show_lobby_screen();
  void send_start_game();

  // --- game table (shell/show_screens.cpp, sends in shell/connect_and_send.cpp; the screen is screens/game_table.*)
  void setup_game_ui();
  void send_hold_action(int idx);
  void send_score_action(const std::string& category);
  void confirm_restart_game();
  void confirm_end_game();
  void draw_die(DieCanvas* canvas, int value, bool held = false);
  void update_game_ui();
  void animate_dice_roll(int steps_left = 10);

  // --- chat (shell/show_screens.cpp; the panel is screens/chat_panel.*)
  QFrame* build_chat_widget(QWidget* parent);
  void send_chat_message(const QString& text);
  void display_chat_message(const QString& sender, const QString& text);

  // --- highscores and results (shell/show_screens.cpp, shell/connect_and_send.cpp; the windows are screens/result_windows.*)
  void show_highscore_window();
  void show_game_over_window(const Json& results);
  void request_restart_game();
  void request_return_to_lobby();

  // --- state, in the order the constructor sets it
  QPointer<QWidget> root;
  ClientSoundManager sounds;
  std::shared_ptr<Connection> socket;
  std::string my_name;
  bool is_host = false;
  bool is_animating = false;
  const std::map<std::string, QColor> colors;
  const std::vector<std::string> categories;
  Json game_data;                 // null while empty
  Json highscores = Json::array();
  QPointer<QWidget> game_over_win;
  std::vector<int> prev_dice_values;
  bool main_game_loaded = false;

  // --- widgets of the screens; empty until that screen is built
  QPointer<QLineEdit> ip_entry;
  QPointer<QLineEdit> name_entry;
  QPointer<LobbyScreen> lobby_frame;
  QPointer<QLabel> lobby_list_label;
  QPointer<QPushButton> start_game_btn;
  QPointer<GameTable> game_table;
  QPointer<ElidedLabel> turn_label;
  QPointer<QPushButton> roll_btn;
  std::array<QPointer<DieCanvas>, kDiceCount> dice_canvases;
  QPointer<Standings> leaderboard_container;
  std::map<std::string, QPointer<QPushButton>> score_buttons;
  QPointer<ChatPanel> chat_panel;
  QPointer<QTextEdit> chat_display;
  QPointer<QLineEdit> chat_entry;

  // Port of every connect; only tests point it elsewhere.
  static inline quint16 server_port = 55555;

  // Runs a modal box. Server messages that arrive while any box is open are
  // held and handled in order once the last box has closed, so boxes never
  // stack and no update is lost to a screen that is about to be replaced.
  int run_modal(const std::function<int()>& box);

  // Entry point for every message the receiver posts.
  void receive_message(Json msg);

  // Context object of posted messages and timers: destroyed with the
  // controller, which makes Qt drop whatever is still queued for it.
  QObject* context() { return &context_; }

  // Destroys every child window of root (screens and secondary windows).
  void clear_root();

 private:
  void handle_lobby_update(const Json& msg);
  void handle_game_update(const Json& msg);  // shell/game_update.cpp
  void drain_held_messages();
  // Cuts off the current connection's receiver, drops what it left waiting
  // and shuts the connection down.
  void close_connection();  // shell/connect_and_send.cpp
  // The current connection's receiver has ended: like a message, this waits
  // while a box is open and comes after the messages held before it.
  void receive_connection_end();
  void handle_connection_end();  // shell/connect_and_send.cpp

  QObject context_;
  int open_boxes_ = 0;
  std::deque<Json> held_messages_;
  bool connection_ended_ = false;            // held behind held_messages_
  std::shared_ptr<MessageMailbox> mailbox_;  // of the current connection's receiver
  QString connect_address_;                  // the entries as typed for the current connection
  QString connect_name_;

  friend class WurlixClientGUITest;
};

}  // namespace wurlix
