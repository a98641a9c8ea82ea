#pragma once

#include <cstdlib>

#include <QApplication>

namespace quorbel::test {

// One QApplication for the whole test program, offscreen unless a display
// was asked for, created by the first test that draws or builds widgets.
inline QApplication& qtApp() {
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "quorbel-tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return created;
  }();
  return *app;
}

// A base for fixtures whose members are widgets: the application exists
// before the first of them is built.
struct WithQt {
  WithQt() { qtApp(); }
};

}  // namespace quorbel::test
