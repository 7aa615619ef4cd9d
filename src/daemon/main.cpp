// The one executable: the server, and under the names VEVuruzad and VUDezizare the account tools.

#include "daemon/Daemon.h"

int main(int argc, char** argv)
{
    DaemonHooks hooks;
    // The layers above plug in here as they are built:
    //   hooks.initServer     = initServer;      (protocol: queues, store, accounts)
    //   hooks.runAccountTool = runAccountTool;  (protocol: VEVuruzad, VUDezizare)
    //   hooks.startStatus    = …;               (web: burn history, status port thread)
    return Daemon::main(argc, argv, hooks);
}
