// The floor for start-up time and memory: a bare Qt Widgets window of the
// client's size with one label.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("bare");
  window.setFixedSize(1000, 850);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("Hallo"));
  window.show();
  return app.exec();
}
