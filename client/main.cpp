/*
 * Builds the client's GUI on one root widget and runs Qt's event loop.
 */
#include <QApplication>
#include <QWidget>

#include "client/shell/wurlix_client_gui.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget root;
  wurlix::WurlixClientGUI gui(&root);
  root.show();
  return app.exec();
}
