#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QIcon>
#include <QWidget>

#include "desktop/services/published.h"

class QVariantAnimation;

namespace quorbel::views {

// The stage the accessibility guide shows.
class AXGuideModel {
 public:
  enum class Stage { intro, steps, done };
  explicit AXGuideModel(Stage initial) : stage(initial) {}
  Published<Stage> stage;
};

// The guide's content: why (introduction), the two steps with a picture of
// the list entry to look for, or the confirmation. Redraws whenever the
// model's stage changes.
class AXGuideView : public QWidget {
 public:
  AXGuideView(std::shared_ptr<AXGuideModel> model, std::string name, QIcon icon,
              std::function<void(AXGuideModel&)> onOpen, std::function<void()> onLater,
              QWidget* parent = nullptr);
  ~AXGuideView() override;

  static constexpr int viewWidth = 380;
  // What turns assistive technologies on in a GNOME session.
  static constexpr const char* gnomeSwitchCommand =
      "gsettings set org.gnome.desktop.interface toolkit-accessibility true";
  // The same as the guide shows it: too wide for the panel on one line, it
  // is broken only between its words, where a backslash continues it, so no
  // line breaks inside a word (the hyphen of "toolkit-accessibility" is a
  // place to break for a text layout) and a copy still runs in a shell.
  static constexpr const char* gnomeSwitchCommandLines =
      "gsettings set \\\n    org.gnome.desktop.interface \\\n    toolkit-accessibility true";
  // Its fixed width and the height its content needs at that width: the
  // panel and the picture of it are exactly that size.
  QSize sizeHint() const override;

 protected:
  // Return opens the settings from the introduction, as its default button.
  void keyPressEvent(QKeyEvent* event) override;

 public:
  static constexpr int padding = 20;

 private:
  void rebuild();
  QWidget* entryPicture();

  std::shared_ptr<AXGuideModel> model_;
  std::string name_;
  QIcon icon_;
  std::function<void(AXGuideModel&)> onOpen_;
  std::function<void()> onLater_;
  int subscription_ = 0;
  QWidget* content_ = nullptr;
  QVariantAnimation* pulse_ = nullptr;
};

}  // namespace quorbel::views
