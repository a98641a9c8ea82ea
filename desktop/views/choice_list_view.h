#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "desktop/detection/app_choice_store.h"

class QScrollArea;
class QVBoxLayout;

namespace quorbel::views {

// The decisions section's list: the user's decisions about applications,
// then about sites, each with a cross that forgets it, then the built-in
// sites that are never calls and that the user has not decided about, each
// with a button that records it anyway. Rebuilt from the store at every
// change; it keeps nothing of its own.
class ChoiceListView : public QWidget {
 public:
  struct Services {
    AppChoiceStore& store;
    // The catalogue's not-a-call hosts, one a line; absent when it has none.
    std::function<std::optional<std::string>()> notCallCatalogue;
    // The first line of an application row; the questions' readable label
    // when not given.
    std::function<std::string(const std::string& appID)> appLabel;
  };
  using Row = std::pair<std::string, std::string>;  // key, mark

  explicit ChoiceListView(Services services, QWidget* parent = nullptr);
  ~ChoiceListView() override;

  // The three arrays, as they are built at each drawing.
  static std::vector<Row> decisionRows(const AppChoiceStore::Choices& choices);
  std::vector<std::string> builtInDenied() const;
  // Every row's key in list order, with its kind ("app", "site", "builtin").
  std::vector<std::pair<std::string, std::string>> shownRows() const;
  int listHeight() const;

  // The catalogue as the decision core has it.
  static std::optional<std::string> coreCatalogue();

  static constexpr int rowHeight = 40;
  static constexpr int visibleRows = 10;

 private:
  void rebuild();
  QWidget* decisionRow(const std::string& key, const std::string& mark, bool app);
  QWidget* builtInRow(const std::string& host);

  Services services_;
  int choicesSub_ = 0;
  int sitesSub_ = 0;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace quorbel::views
