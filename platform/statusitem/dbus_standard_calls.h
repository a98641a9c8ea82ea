#pragma once

#include <functional>
#include <span>

#include <QString>
#include <QVariant>

struct DBusMessage;

namespace quorbel::platform {

class MainLoopBus;

// The calls every object exported here answers alike before its own
// methods: the read-only properties of its one interface (Get, GetAll, a
// refused Set), its introspection, and a refusal of any other interface.
// Returns whether the call was answered here; false leaves it to the
// object's own methods.
bool answerStandardCall(DBusMessage* message, MainLoopBus& bus, const char* interface,
                        std::span<const char* const> propertyNames,
                        const std::function<QVariant(const QString&)>& property, const QString& introspection);

}  // namespace quorbel::platform
