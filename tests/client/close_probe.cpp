// Connects a client window to 127.0.0.1:<port>, closes the window shortly
// after, and exits through the ordinary end of the event loop. Used to check
// that closing while connected ends the program at once and cleanly.
#include <cstdio>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include "client/shell/wurlix_client_gui.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  QWidget root;
  int result = 0;
  {
    wurlix::WurlixClientGUI gui(&root);
    wurlix::WurlixClientGUI::server_port = static_cast<quint16>(QString(argv[1]).toUInt());
    root.show();
    gui.ip_entry->setText("127.0.0.1");
    gui.connect_to_server();
    if (!gui.lobby_frame) return 3;
    std::printf("connected\n");
    std::fflush(stdout);
    QTimer::singleShot(300, &root, [&] { root.close(); });
    result = app.exec();
  }
  std::printf("closed\n");
  return result;
}
