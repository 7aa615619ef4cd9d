#pragma once
// The burnCopy flow: a reader holding the master and a writer are reserved as two leases, the
// disc is copied as often as the client asked (with cdrdao or cdrecord for a CD, growisofs for a
// DVD), and both drives are free again on every path before the job ends.

class JobContext;

class CopyJob {
public:
    // Throws the reservations' messages and the first failure of a copy.
    static void run(JobContext& context);
};
