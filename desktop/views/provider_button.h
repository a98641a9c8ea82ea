#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QPixmap>
#include <QPushButton>

namespace quorbel::views {

// The providers the login view lists, top to bottom, and their title keys.
struct LoginProviders {
  static const std::vector<std::string>& order();
  // "login.google", "login.apple", "login.microsoft"; any other word is its
  // own key (so its title is the word itself).
  static std::string titleKey(const std::string& provider);
};

struct LoginMetrics {
  static constexpr int logoWidth = 23;
  static constexpr int height = 33;
  static constexpr int cornerRadius = 6;
};

// The Apple logo, an image among the running copy's resources, read once per
// process. A missing one is reported once, and only when the program runs as
// the application (not in a command-line mode).
class ProviderLogos {
 public:
  // Where the resources are and whether this is the application itself;
  // before the first Apple button is drawn.
  static void configure(std::filesystem::path resources, bool application);
  // An installed copy's <prefix>/share/quorbel/resources; in a build tree the
  // folder "resources" beside the executable, else the build tree's.
  static std::filesystem::path defaultResources();
  static const std::optional<QPixmap>& apple();
  // Forgets the loaded logo and the warning (tests).
  static void resetForTesting();
  static constexpr const char* appleFile = "AppleLogo.png";
};

// A full-width button with a provider's logo and "Continue with …", always
// black on white with a thin border, half transparent while disabled and
// dimmed while pressed.
class ProviderButton : public QAbstractButton {
 public:
  ProviderButton(std::string provider, std::function<void()> action,
                 QWidget* parent = nullptr);

  const std::string& provider() const { return provider_; }
  // Looks the title up again (after a language change).
  void retranslate();
  // The opacity the button is drawn with now.
  qreal drawOpacity() const;
  // The title's font and text at the current width.
  QFont titleFont() const;
  QString shownTitle() const;
  QRect logoRect() const;
  QRect titleRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string provider_;
};

// The login view's accent-coloured e-mail sign-in button: same height,
// corners and dimming as the provider buttons.
class EmailSignInButton : public QPushButton {
 public:
  explicit EmailSignInButton(QWidget* parent = nullptr);
  qreal drawOpacity() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorbel::views
