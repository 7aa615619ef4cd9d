// Placeholders for the reload steps that run external programs. The tool checks (logSystemInfo,
// checkTools, probeTools, probeAudioTools) and writer detection (detectWriters,
// checkRawDevices) replace these bodies with their own files; until then the reload skips them.
#include "config/ReloadSteps.h"

void logSystemInfo(Config&) {}
void checkTools(Config&) {}
void probeTools(Config&) {}
void probeAudioTools(Config&) {}
