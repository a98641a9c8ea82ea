#pragma once

#include <string>

#include <QFont>
#include <QLabel>
#include <QLocale>
#include <QString>

class QWidget;

namespace quorbel::views {

// The text of a localisation key in the effective language, directed.
QString loc(const std::string& key);
QString qs(const std::string& utf8);

// The locale of the interface's language: dates and times are written as
// that language writes them, whatever locale the session runs in.
QLocale appLocale();

// Arabic, Persian and Hebrew are laid out from right to left.
bool rightToLeft();
// Sets the direction of `widget` (and so of its children) to the effective
// language's.
void applyDirection(QWidget* widget);
// `text` with an invisible mark of the interface's direction in front when
// its own first strong letter would read the other way. A label takes its
// paragraph direction (and so its alignment and word order) from that first
// letter: a Persian step that opens with a Latin name, or an Arabic caption
// under a Latin host, would otherwise be laid out left to right.
QString directed(const QString& text);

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
