#pragma once
// What a client chose for its next burn with the set commands of the protocol; the burn flows
// read it, the connection owns it.

#include "core/String.h"

// The burn options a client sets with the set commands; reset by resetOptions and by every
// session open.
struct BurnOptions {
    int protocolVersion = 1;
    String acceptKey;
    bool blankTOC = false;
    String bootImage;
    bool burnOffline = false;
    bool closeCD = true;
    int copies = 1;
    bool DAO = false;
    bool DVDVideo = false;
    bool format = false;
    bool HFS = false;
    bool hideContents = false;
    bool laserOff = false;
    bool joliet = true;
    bool rockRidge = true;
    String medium;
    bool overburn = false;
    bool rejectEmptyCD = false;
    bool rejectWithoutUserID = false;
    int speed = 0;
    bool verify = false;
    String volumeID;
    bool waitForEmptyCD = false;
    String writeProtectionKey;
    String writer;
    String projectFrom = "-";
    String projectTo = "-";
    String projectLabel = "-";
    String projectContents = "-";

    // Back to the reset values; the protocol version is kept.
    void reset();
};
