#pragma once
// Jobs on a drive that write nothing: what disc is in it, and opening its tray. Each reserves
// the writer the client named (setWriter) like a burn, so that neither disturbs a running job.

class JobContext;
struct BurnSettings;

class DiscInfoJob {
public:
    // INFO lines "disc <field> <value>": medium, blank, sessions, free (bytes), capacity (bytes),
    // volume; only "disc medium none" when the drive is empty. Throws "name the writer (setWriter)".
    static void run(JobContext& context, const BurnSettings& settings);
    // With the settings as the configuration has them now.
    static void run(JobContext& context);
};

class EjectJob {
public:
    // Throws "name the writer (setWriter)" and the tray's "Cannot open tray ...".
    static void run(JobContext& context, const BurnSettings& settings);
    static void run(JobContext& context);
};
