#pragma once

#include <string>

#include <QFont>
#include <QLabel>
#include <QString>

class QWidget;

namespace quorbel::views {

// The text of a localisation key in the effective language.
QString loc(const std::string& key);
QString qs(const std::string& utf8);

// Arabic, Persian and Hebrew are laid out from right to left.
bool rightToLeft();
// Sets the direction of `widget` (and so of its children) to the effective
// language's.
void applyDirection(QWidget* widget);

// The text styles the views share, derived from the application font.
enum class TextStyle { body, callout, caption, caption2, headline, title2, largeTitle };
QFont styledFont(TextStyle style, QFont::Weight weight = QFont::Normal);

// How strongly a text stands out against the window.
enum class Tone { primary, secondary, tertiary, red };
void setTone(QLabel* label, Tone tone);

// A label that wraps onto as many lines as it needs and is never cut
// vertically (its layout asks heightForWidth).
QLabel* wrappedLabel(const QString& text, TextStyle style, Tone tone,
                     Qt::Alignment align = Qt::AlignLeading | Qt::AlignVCenter,
                     QWidget* parent = nullptr);
// A hint: caption font, secondary tone, wrapped.
QLabel* hintLabel(const QString& text, QWidget* parent = nullptr);

}  // namespace quorbel::views
