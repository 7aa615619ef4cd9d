#pragma once
// The DVD layer of a command-protocol connection: replaces the medium type check, blanking and
// the DVD write of Server for DVD media.

#include "burn/MediumType.h"
#include "protocol/Server.h"

class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket& socket) : Server(socket) {}

    // Throws "<type> support disabled!" when DVD support is off and "No <type> writer available!"
    // when no writer can write the type.
    void checkMediumType(const String& mediumType) override;
};
