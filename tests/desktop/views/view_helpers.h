#pragma once

#include <algorithm>
#include <map>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QWidget>

namespace quorbel::test {

// Lays a widget out as a window would, without showing it on a screen.
inline void layOut(QWidget* widget) {
  widget->ensurePolished();
  widget->adjustSize();
  widget->setAttribute(Qt::WA_DontShowOnScreen);
  widget->show();
  QApplication::processEvents();
}

// The visible children of type T in reading order (top to bottom, then
// left to right).
template <class T>
std::vector<T*> visibleChildren(QWidget* root) {
  std::vector<T*> out;
  for (auto* child : root->findChildren<T*>()) {
    if (child->isVisibleTo(root)) out.push_back(child);
  }
  std::sort(out.begin(), out.end(), [root](T* a, T* b) {
    const auto pa = a->mapTo(root, QPoint(0, 0));
    const auto pb = b->mapTo(root, QPoint(0, 0));
    return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
  });
  return out;
}

// Buttons grouped by the row they sit in.
template <class T>
std::vector<std::vector<T*>> rowsOf(QWidget* root) {
  std::map<int, std::vector<T*>> rows;
  for (auto* b : visibleChildren<T>(root)) rows[b->mapTo(root, QPoint(0, 0)).y()].push_back(b);
  std::vector<std::vector<T*>> out;
  for (auto& [y, row] : rows) out.push_back(row);
  return out;
}

}  // namespace quorbel::test
