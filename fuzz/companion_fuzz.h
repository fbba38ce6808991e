// Shared by the companion's targets: a Qt application object, and the connector's own readers as the judge of
// what the companion writes to it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QString>
#include <cstdlib>
#include <string>

#include "protocol/envelope.h"
#include "protocol/json_value.h"

namespace kb::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A QCoreApplication (image plugins, the event loop), made once.
void startQt();

// Any UTF-16 text, unpaired surrogates included, of at most `max` code units.
QString anyText(FuzzedDataProvider& in, std::size_t max);
// Text that is mostly printable, so readers get past their first checks.
QString someText(FuzzedDataProvider& in, std::size_t max);

// The connector takes a snapshot as published by the controller (which adds the generation and the sequence): the
// line encodes, the connector reads it as an envelope, and its snapshot reader accepts the frame. Aborts otherwise.
void connectorAccepts(const protocol::JSONObject& snapshot);
// The connector reads the line as a "nativeResult" envelope with this id. Aborts otherwise.
void connectorReadsResult(const QByteArray& line, const QString& id);

}  // namespace kb::fuzz
