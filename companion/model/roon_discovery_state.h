// The state of the search for a Roon Server on the local network, and its sentence.
#pragma once

#include <QMetaType>
#include <QString>

namespace kb::model {

enum class RoonDiscoveryState { idle, searching, found, notFound, networkDenied, unavailable };

// The sentence the settings window shows for a discovery state.
QString message(RoonDiscoveryState state);

}  // namespace kb::model

Q_DECLARE_METATYPE(kb::model::RoonDiscoveryState)
