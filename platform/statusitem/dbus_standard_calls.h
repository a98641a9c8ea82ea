#pragma once

#include <functional>
#include <optional>
#include <span>

#include <QString>
#include <QVariant>

class QDBusConnection;
class QDBusMessage;

namespace quorbel::platform {

// The calls every object exported here answers alike before its own
// methods: the read-only properties of its one interface (Get, GetAll, a
// refused Set) and a refusal of any other interface. Answers nothing when
// the call is the object's own; otherwise whether it was handled here (false
// leaves introspection and ping to Qt).
std::optional<bool> answerStandardCall(const QDBusMessage& message, const QDBusConnection& connection,
                                       const QString& interface, std::span<const char* const> propertyNames,
                                       const std::function<QVariant(const QString&)>& property);

}  // namespace quorbel::platform
