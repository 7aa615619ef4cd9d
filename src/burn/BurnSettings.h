#pragma once
// The settings a burn job works with, read once when the job starts, so that a reload meanwhile
// changes nothing under a running job and its steps see one consistent set.

#include "config/Config.h"
#include "core/String.h"

struct BurnSettings {
    bool askForProjectInfo = false; // the history records the project fields
    bool cdrdao = false; // CD copies are written by cdrdao
    String cdrdaoArgs; // extra arguments of every cdrdao write
    String cdrecordArgs; // extra arguments of every cdrecord write
    bool cdrecordWantsTAO = false; // cdrecord needs -tao for track-at-once
    String defaultFilesDir; // files added to every data disc
    int defaultSpeed = 0; // copy speed when the writer has none of its own
    bool dvdSupport = false; // DVD media are accepted
    bool ejectOnDone = false; // the tray opens after a job
    bool ejectOnReservation = false; // the tray opens when a writer is reserved
    int gracetime = -1; // cdrecord's -gracetime; -1 while it is the default (cdrecord's own)
    bool imageOnTheFly = false; // data discs are written straight from mkisofs
    String logDir;
    int logLevel = 1;
    bool manifestOnDisc = false; // a directory session gets its checksum list on the disc
    String mkisofsArgs; // extra arguments of every mkisofs run
    bool overburnSupport = false; // writing past the nominal size is allowed
    String overburnSupportArgs; // cdrecord's arguments for it
    int portNo = 0; // the server's port (the help links name it)
    String rootGatePath; // the privileged helper
    bool simulation = false; // the stand-ins run in place of the burning programs
    int transferLimitMB = 0; // largest image a client may download
    bool useBurnFree = false; // buffer underrun protection when the writer has it
    int waitForCD = 0; // minutes a reserved writer waits for a medium
    bool writeProtection = false; // a medium with data is not overwritten

    // Set by the load beside the items.
    bool laser = true; // off: every write is a dummy write
    bool removeSessions = false; // a burnt session's files go
    bool mkisofsUTF8 = false; // mkisofs takes -input-charset UTF-8
    Config::LargeFiles mkisofsLargeFiles = Config::LargeFiles::none;
    String organization; // written into the volume headers
    bool hasEMailOnError = false;
    String eMailOnError; // who hears of a failed burn

    // The programs the steps run, as Config::getToolPath gives them.
    struct Tools {
        String cdrdao;
        String cdrecord;
        String dvdRwFormat;
        String dvdRwMediainfo;
        String growisofs;
        String mkisofs;
        String readcd;
        String verify;
    } tools;

    // Reads every field under one hold of the configuration's lock. Throws what the accessors
    // throw for a missing item.
    static BurnSettings read(const Config& config);
};
