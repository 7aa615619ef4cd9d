#pragma once
// The steps of Config::reload that run external programs. Each throws an Exception with the
// message and help page of the failed check; the reload records it and stops.

#include <functional>

class Config;

// Runs "uname -a", the package query and the "-version" of the internal cdrecord and mkisofs
// copies, their output going to the log; results are not used.
void logSystemInfo(Config& config);

// Presence checks of every tool the configuration needs (cdrdao, cdrecord, the DVD tools with the
// growisofs version, mkisofs, the readable internal mkisofs in simulation mode, the audio tools,
// the root gate, the verify tool), in that order.
void checkTools(Config& config);

// The mkisofs test and the cdrecord version and option probes, which set the tool texts,
// mkisofsUTF8, gracetime and cdrecordWantsTAO.
void probeTools(Config& config);

// Rebuilds the writer table (and canReadCD, maxCDRSpeed, maxDeviceNo, per-writer items).
void detectWriters(Config& config);

// Makes every writer's raw device readable and writable for the server (nothing in simulation).
void checkRawDevices(Config& config);

// Version probes of the enabled audio decoders and sox, including the refusal of the ogg123
// 1.0 release candidates. Called only when audioCDSupport is on.
void probeAudioTools(Config& config);

// The steps as the reload calls them; tests replace them to reach the later checks without the
// programs.

struct ReloadSteps {
    std::function<void(Config&)> logSystemInfo = ::logSystemInfo;
    std::function<void(Config&)> checkTools = ::checkTools;
    std::function<void(Config&)> probeTools = ::probeTools;
    std::function<void(Config&)> detectWriters = ::detectWriters;
    std::function<void(Config&)> checkRawDevices = ::checkRawDevices;
    std::function<void(Config&)> probeAudioTools = ::probeAudioTools;
};
