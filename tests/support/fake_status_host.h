#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>

namespace quorbel::test {

// A desktop panel as seen from the bus: the StatusNotifierWatcher that tray
// items register with (a host is always there), and a host that reads an
// item's icon, tool tip and menu as a panel would. Lives in this process on
// its own connection; its reads block while the caller's events run, so an
// item in the same process can answer.
class FakeStatusHost {
 public:
  struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
  };
  struct MenuItem {
    std::string label;  // "--" for a separator
    bool enabled = true;
    bool hasSubmenu = false;
  };

  FakeStatusHost();
  ~FakeStatusHost();
  FakeStatusHost(const FakeStatusHost&) = delete;
  FakeStatusHost& operator=(const FakeStatusHost&) = delete;

  bool start();
  // Waits (running events) until an item registered.
  bool waitForItem(int milliseconds);
  std::vector<QString> items() const;

  std::optional<std::vector<Pixmap>> iconPixmap();
  std::optional<std::string> toolTipTitle();
  std::optional<std::string> status();
  // AboutToShow on the root menu, then its layout's top-level items.
  std::optional<std::vector<MenuItem>> openMenu();

  // From now on every NewIcon of the item is answered by reading IconPixmap.
  bool followNewIcon();
  int newIconSignals() const;
  int iconFetches() const;
  long long iconBytes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  QString connectionName_;
  // The watcher answers on a thread of its own: Qt asks it with blocking
  // calls from the main thread when a tray item is made.
  std::unique_ptr<class QThread> thread_;
  std::unique_ptr<class FakeWatcherObject> watcher_;
  std::unique_ptr<class StatusHostListener> listener_;
};

// Follows an item's NewIcon signal on the host's connection.
class StatusHostListener final : public QObject {
  Q_OBJECT

 public:
  StatusHostListener(std::shared_ptr<FakeStatusHost::State> state, QString connection)
      : state_(std::move(state)), connection_(std::move(connection)) {}

 public slots:
  void onNewIcon();

 private:
  std::shared_ptr<FakeStatusHost::State> state_;
  QString connection_;
};

}  // namespace quorbel::test
