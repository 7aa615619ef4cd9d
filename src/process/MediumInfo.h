#pragma once
// What is known about the medium in a writer; the interpreters of the burning tools fill it and
// the writer state keeps one per writer.

struct MediumInfo {
    int state = -1; // -1 not yet known, 0 not blank, 1 blank
    long long blocksTotal = 0;
    long long blocksCurrent = 0;
    long long blocksRemaining = 0;
    int sectorSize = 2048;
    bool singleSession = false;
    bool erasable = false;
    bool firstTrackData = false;
    int manufacturerIndex = 0;
    long long sessionStart = -1; // multisession pair; -1 when unknown
    long long nextWritableAddress = -1;
    int writeSpeed = 0;

    // The state at a reservation: unknown, no blocks, 2048-byte sectors.
    void reset() { *this = MediumInfo(); }
};
