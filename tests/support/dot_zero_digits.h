#pragma once
// Arabic-Indic and Persian digits write their zero as a dot: a middle dot
// beside such a number, spaces aside, reads as one more digit.
#include <string>

#include <QString>

namespace quorbel::test {

inline bool dotZeroDigit(QChar c) {
  return (c >= QChar(0x0660) && c <= QChar(0x0669)) || (c >= QChar(0x06F0) && c <= QChar(0x06F9));
}

inline bool writesDotZeroDigits(const std::string& text) {
  const QString q = QString::fromStdString(text);
  for (const QChar c : q) {
    if (dotZeroDigit(c)) return true;
  }
  return false;
}

inline bool middleDotBesideADotZeroDigit(const std::string& text) {
  const QString q = QString::fromStdString(text);
  for (qsizetype i = 0; i < q.size(); ++i) {
    if (q[i] != QChar(0x00B7)) continue;
    qsizetype before = i - 1;
    while (before >= 0 && q[before].isSpace()) --before;
    qsizetype after = i + 1;
    while (after < q.size() && q[after].isSpace()) ++after;
    if ((before >= 0 && dotZeroDigit(q[before])) || (after < q.size() && dotZeroDigit(q[after]))) return true;
  }
  return false;
}

}  // namespace quorbel::test
