// The one executable: the server, and under the names VEVuruzad and VUDezizare the account tools.

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "daemon/Daemon.h"
#include "log/Log.h"
#include "protocol/InitServer.h"
#include "protocol/Server.h"
#include "store/Store.h"
#include "web/ServerWebContext.h"

namespace {

// The web pages and the status port, over the running server.
void startStatus()
{
    // None of these lambdas captures anything: each looks up the configuration or server when a
    // page calls it, not when the hooks are set up here.
    WebHooks web;
    web.openConnections = [] { return Server::serverCount(); };
    web.requestReload = [] { Server::reloadWhenIdle(); };
    web.saveConfigForm = [](const String& form) { saveConfigForm(Config::instance(), form); };
    web.configSummaryPage = [] { return configSummaryPage(Config::instance()); };
    web.writersTable = [] { return writersTable(Config::instance()); };
    web.clearError = [] { Config::instance().clearError(); };
    startWeb(std::move(web));
}

// A false result from reloadWhenIdle means that the reload is put off, not that it failed, so the
// log only says when it will happen.
void reloadConfiguration()
{
    if (!Server::reloadWhenIdle())
        Log::instance().write(1, "the configuration is reloaded when the last command connection has ended");
}

void saveOpenSessions()
{
    // The shared_ptr keeps the store alive until the sessions are saved; without a store there is
    // nothing to save.
    if (std::shared_ptr<Store> store = Store::instance())
        store->saveOpenSessions();
}

} // namespace

int main(int argc, char** argv)
{
    DaemonHooks hooks;
    hooks.initServer = initServer;
    hooks.runAccountTool = runAccountTool;
    hooks.startStatus = startStatus;
    hooks.beforeTermination = saveOpenSessions;
    hooks.reloadConfiguration = reloadConfiguration;
    return Daemon::main(argc, argv, hooks);
}
