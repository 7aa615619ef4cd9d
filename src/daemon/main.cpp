// The one executable: the server, and under the names VEVuruzad and VUDezizare the account tools.

#include "daemon/Daemon.h"
#include "protocol/InitServer.h"

int main(int argc, char** argv)
{
    DaemonHooks hooks;
    hooks.initServer = initServer;
    hooks.runAccountTool = runAccountTool;
    // The layers above plug in here as they are built:
    //   hooks.startStatus    = …;               (web: burn history, status port thread)
    return Daemon::main(argc, argv, hooks);
}
