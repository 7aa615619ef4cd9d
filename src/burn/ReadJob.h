#pragma once
// The readImage flow: a drive is reserved (the named one, or any that reads CDs), the ISO 9660
// volume of the disc in it is measured and read into the session's current track (an "iso"
// track the command handler has started), and the tray opens. The drive is free again on every
// path before the job ends.

class JobContext;
class Session;

class ReadJob {
public:
    // Throws "No ISO 9660 image", the reservation's and readcd's messages.
    static void run(JobContext& context, Session& session);
};
