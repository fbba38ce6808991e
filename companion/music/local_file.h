// Reads regular files whose names come from outside (player covers, the simulation script), refusing anything else.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace kb::music {

// Reads a file that someone else named (a player's cover, the simulation's script): only a regular file of at
// most `limit` bytes. The path is looked at with lstat before anything opens it, so a FIFO, a device or a link is
// never opened; the open neither follows a link nor blocks, and the opened file must be the one looked at. A
// path holding NUL is refused. On refusal `problem` (when given) says why, for a message after the path.
std::optional<QByteArray> readRegularFile(const QString& path, qsizetype limit, QString* problem = nullptr);

}  // namespace kb::music
