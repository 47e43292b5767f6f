// The alert a control service raises when it cannot set up its queues: the configured ON_SHUTDOWN
// script in <base>/custom_alerts, run with the program's tag and a message, waited for at most the
// alert time-out (runtime/alerts.h), so that a script that hangs never holds the service's lock
// and PID files or its start-up. The script is executed directly with its two texts as separate
// arguments, never through a shell.
#pragma once

#include <string>

#include "settings.h"

// Runs the script when one is configured; its exit code is not looked at. A script name that
// would leave the alerts directory is refused (traced).
void CtlRunShutdownAlert(const CtlSettings& settings, const char* tag, const char* text);
