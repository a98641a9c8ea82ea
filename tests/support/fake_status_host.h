#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace quorbel::test {

// A method call whose answer is awaited while this thread's events run, so
// an object served on this thread can answer it. The wait is bounded by the
// caller's own clock: Qt's blocking call with events has been seen to wait
// past its timeout for an answer that had come. An error message when no
// answer came in time.
QDBusMessage callRunningEvents(const QDBusConnection& bus, const QDBusMessage& call, int milliseconds = 5000);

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
    int id = 0;
    std::string label;     // "--" for a separator; mnemonic marks removed
    std::string rawLabel;  // as sent
    bool enabled = true;
    bool visible = true;
    bool hasSubmenu = false;
    std::string toggleType;  // "checkmark", "radio" or none
    int toggleState = -1;
    std::vector<std::vector<std::string>> shortcut;
    std::vector<MenuItem> children;
  };

  FakeStatusHost();
  ~FakeStatusHost();
  FakeStatusHost(const FakeStatusHost&) = delete;
  FakeStatusHost& operator=(const FakeStatusHost&) = delete;

  bool start();
  // Waits (running events) until an item registered.
  bool waitForItem(int milliseconds);
  std::vector<QString> items() const;
  // From now on the watcher answers IsStatusNotifierHostRegistered that
  // many milliseconds late, as one held up at a loaded login does.
  void setHostReadDelay(int milliseconds);
  // The reads of IsStatusNotifierHostRegistered so far.
  int hostReads() const;

  std::optional<std::vector<Pixmap>> iconPixmap();
  // The tool tip's title, shown in bold, and its text under it.
  std::optional<std::string> toolTipTitle();
  std::optional<std::string> toolTipText();
  std::optional<std::string> status();
  // AboutToShow on the root menu, then its whole layout (the root's items,
  // each with its children).
  std::optional<std::vector<MenuItem>> openMenu();
  // The layout as it is, without AboutToShow.
  std::optional<std::vector<MenuItem>> menuLayout();
  // AboutToShow on one entry: its needUpdate answer, none on an error.
  std::optional<bool> aboutToShow(int id);
  // Sends Event(id, eventId); true when the item answered without error.
  bool menuEvent(int id, const std::string& eventId);
  // Any call on the item's menu object: the answer's arguments, none on an
  // error.
  std::optional<QVariantList> callMenu(const std::string& interface, const std::string& member,
                                       const QVariantList& args);
  // Whether the item's name still has an owner on the bus.
  bool itemOnBus();
  // A method call on the item's object; true when it answered without error.
  bool callItem(const std::string& member, const QVariantList& args);

  // From now on every NewIcon of the item is answered by reading IconPixmap.
  bool followNewIcon();
  int newIconSignals() const;
  int iconFetches() const;
  long long iconBytes() const;
  // From now on the menu's LayoutUpdated signals are counted.
  bool followMenu();
  int layoutUpdates() const;

  struct State;

 private:
  std::optional<std::pair<QString, QString>> lastItem() const;
  std::optional<std::pair<std::string, std::string>> toolTip();
  // The item's menu object: its service and path.
  std::optional<std::pair<QString, QString>> menuObject();

  std::shared_ptr<State> state_;
  QString connectionName_;
  // The watcher answers on a thread of its own: Qt asks it with blocking
  // calls from the main thread when a tray item is made.
  std::unique_ptr<class QThread> thread_;
  std::unique_ptr<class FakeWatcherObject> watcher_;
  std::unique_ptr<class StatusHostListener> listener_;
};

// The layout the menu of the first item registered with the bus's watcher
// (a real panel's) serves as it is, without AboutToShow: what that panel
// holds. For an item in another process (the calls block).
std::optional<std::vector<FakeStatusHost::MenuItem>> registeredItemMenu(const QDBusConnection& bus);

// Follows an item's NewIcon signal on the host's connection.
class StatusHostListener final : public QObject {
  Q_OBJECT

 public:
  StatusHostListener(std::shared_ptr<FakeStatusHost::State> state, QString connection)
      : state_(std::move(state)), connection_(std::move(connection)) {}

 public slots:
  void onNewIcon();
  void onLayoutUpdated();

 private:
  std::shared_ptr<FakeStatusHost::State> state_;
  QString connection_;
};

}  // namespace quorbel::test
