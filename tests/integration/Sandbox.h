#pragma once
// A fresh server for one test: a temporary directory with configuration, log, spool, projects,
// export and virtual-drive directories, a free port, and the built daemon started from
// TEST_BIN_DIR in the foreground with its environment pointing into the sandbox. Plus a small
// line client. Everything is removed again when the Sandbox goes (set ZED_KEEP_SANDBOX=1 to
// keep the directory for a look after a failure). The client speaks through the protocol client
// library (src/client).
//
//   Sandbox box;
//   box.setConfig("maxOpenConnections", "2");
//   ASSERT_TRUE(box.start());
//   Sandbox::Client client = box.connect();
//   client.sendLine("ORVP");
//   auto line = client.readLine();
//   EXPECT_TRUE(box.waitForLog("Connection 1 accepted"));
//   // or, with "client/ProtocolClient.h": client.protocol().open().requireOK();

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class ProtocolClient;

class Sandbox {
public:
    // Creates the directories and the configuration model; nothing runs yet.
    Sandbox();
    // Stops the daemon (SIGTERM, then SIGKILL) and removes the directory.
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // ---- layout ----
    const std::string& root() const { return m_root; }
    // root() + "/" + relative.
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }
    std::string configDir() const { return path("config"); }
    std::string configFile() const { return path("config/config"); }
    std::string rootConfigFile() const { return path("config/config-root"); }
    std::string logDir() const { return path("log"); }
    std::string logFile() const { return path("log/log"); }
    std::string spoolDir() const { return path("spool"); }
    std::string projectsDir() const { return path("projects"); }
    std::string exportDir() const { return path("export"); }
    std::string vdriveDir() const { return path("vdrive"); }
    // The web site: the source tree's share/http when it exists, else an empty directory.
    const std::string& httpDir() const { return m_httpDir; }
    std::string pidFile() const { return path("ZEDavuzov.pid"); }
    std::string binDir() const;
    int port() const { return m_port; }

    // ---- configuration, written to the files when the daemon starts ----
    // The main file starts with portNo (the free port), simulation = true and logLevel = 5.
    // setConfig replaces the line of that name or adds one; removeConfig drops it.
    void setConfig(const std::string& name, const std::string& value);
    void removeConfig(const std::string& name);
    // A line written as is after the items (for malformed lines).
    void addConfigLine(const std::string& line);
    // The main file's text as it will be written.
    std::string configText() const;
    // The root file names the current user and group; replace it with this text.
    void setRootConfig(const std::string& text) { m_rootConfig = text; }
    void writeConfigFiles() const;

    // ---- files ----
    void writeFile(const std::string& relative, const std::string& content) const;
    // The whole file, "" when it cannot be read.
    std::string readFile(const std::string& relative) const;
    static std::string readPath(const std::string& path);

    // ---- environment of the daemon (already: CONFIGDIR, LOGDIR, SPOOLDIR, HTTPDIR,
    // PROJECTSDIR, EXPORTDIR, BINDIR, TOOLSDIR, VDRIVEDIR, pidFile) ----
    void setEnv(const std::string& name, const std::string& value) { m_env[name] = value; }
    void unsetEnv(const std::string& name) { m_env[name] = std::nullopt; }

    // ---- the daemon ----
    // Writes the configuration and starts "ZEDavuzov --fg --config=<configFile>" plus args,
    // standard output and error going to output(). Returns true once it serves: it listens on
    // port() and, when logLevel is 5 or more, has logged "waiting for request..." (its signal
    // handling is in place from then on). False when it ended first or was not ready within
    // timeoutMs.
    bool start(const std::vector<std::string>& args = {}, int timeoutMs = 60000);
    bool isRunning();
    pid_t pid() const { return m_pid; }
    // Exit status of the started daemon (128 + the signal when a signal ended it), or -1 when
    // it is still running after timeoutMs.
    int waitForExit(int timeoutMs);
    // Sends a signal to the running daemon.
    void signal(int signalNumber) const;
    // SIGTERM and the exit status; SIGKILL when it has not ended after timeoutMs.
    int stop(int timeoutMs = 5000);
    // What the started daemon wrote on standard output and standard error so far.
    std::string output() const { return readPath(path("daemon.out")); }
    // The log file (logDir/log).
    std::string log() const { return readPath(logFile()); }
    // Polls log() (or output(), when the daemon was started with --stdout) until it contains text.
    bool waitForLog(const std::string& text, int timeoutMs = 5000);

    struct Result {
        int status = -1; // exit status, 128 + signal, or -1 on a time-out (the program is killed)
        std::string output; // standard output and standard error together
    };
    // Runs a program of binDir() (by default the daemon; "VEVuruzad" and "VUDezizare" for the
    // account tools) with the sandbox environment to its end, input on its standard input.
    // The configuration files are written first.
    Result run(const std::vector<std::string>& args, const std::string& input = "", const std::string& program = "ZEDavuzov", int timeoutMs = 10000);

    // ---- a client ----
    // A connection through the protocol client library: raw lines and bytes for any protocol,
    // and protocol() for the command protocol on the same connection.
    class Client {
    public:
        // Connects to 127.0.0.1:port; isConnected() tells whether it worked.
        explicit Client(int port, const std::string& host = "127.0.0.1");
        ~Client();
        Client(Client&& other) noexcept;
        Client& operator=(Client&& other) noexcept;
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        bool isConnected() const;
        int fd() const;
        // False when not everything could be sent.
        bool send(const std::string& bytes);
        bool sendLine(const std::string& line) { return send(line + "\n"); }
        // The next line without its "\n" (a "\r" before it stays); nullopt at end of stream or
        // when no complete line arrived within timeoutMs. A partial last line at end of stream
        // is returned.
        std::optional<std::string> readLine(int timeoutMs = 5000);
        // Everything until the server closes (or timeoutMs passes).
        std::string readAll(int timeoutMs = 5000);
        // True when the server closed the connection within timeoutMs.
        bool waitClosed(int timeoutMs = 5000);
        // Bytes received but not yet handed out, taken away (for a protocol switch).
        std::string takeBuffered();
        void shutdownSend();
        void close();
        // The command protocol on this connection (include "client/ProtocolClient.h"); its waits
        // end after 30 seconds. Throws std::logic_error when the connection could not be made.
        ProtocolClient& protocol();

    private:
        std::unique_ptr<ProtocolClient> m_client;
    };
    Client connect() const { return Client(m_port); }
    // From another address of this machine ("::1"), which the server counts as another host.
    Client connectTo(const std::string& host) const { return Client(m_port, host); }

    // The environment the daemon and run() get: this process's, with the sandbox's settings.
    std::vector<std::string> environment() const;

    // A port nobody listens on now.
    static int freePort();
    // True when something listens on the TCP port of this machine.
    static bool isListening(int port);

private:
    std::string m_root;
    std::string m_httpDir;
    int m_port = 0;
    std::vector<std::pair<std::string, std::string>> m_items;
    std::vector<std::string> m_extraLines;
    std::string m_rootConfig;
    std::map<std::string, std::optional<std::string>> m_env;
    pid_t m_pid = -1;
    int m_exitStatus = -1;
    bool m_toStdout = false;
};
