// Termination signals turned into a clean quit of the application.
#pragma once

class QObject;

namespace kb::app {

// SIGTERM, SIGINT and SIGHUP (logout, Ctrl-C) end the event loop like "Quit KestrelBox", so the model shuts
// the connector down. Call once, after the QApplication exists. False when the handlers could not be set.
bool quitOnTerminationSignals(QObject* parent);

}  // namespace kb::app
