#pragma once
// Where plinth connects and as whom: the server, the account, TLS and the password file, taken
// from the command line, then the environment (PLINTH_SERVER, PLINTH_USER), then the small
// configuration file ($XDG_CONFIG_HOME/plinth/config, else ~/.config/plinth/config), then the
// defaults. The file holds "name = value" lines ("#" starts a comment) with the names server,
// user, tls (yes/no), tls-fingerprint and password-file (where "~/" is the home directory); other
// names are refused, so that a typo does not pass unnoticed.

#include <map>
#include <optional>
#include <string>

struct ClientSettings {
    static constexpr int defaultPort = 12411;

    std::string host = "localhost";
    int port = defaultPort;
    std::string user; // empty: anonymous
    bool tls = false;
    std::string tlsFingerprint; // normalised; empty: pin on first use
    std::string passwordFile;
    // Where the configuration file and the pinned certificates live.
    std::string configDir;

    // What the command line gave; nullopt where it gave nothing.
    struct Overrides {
        std::optional<std::string> server, user, tlsFingerprint, passwordFile;
        std::optional<bool> tls;
    };

    // Resolves the settings. environment maps names to values (the process environment in use,
    // a table in tests). Throws an Exception for an unreadable or malformed configuration file or
    // a malformed server address or fingerprint, naming where the value came from.
    static ClientSettings resolve(const Overrides& commandLine, const std::map<std::string, std::string>& environment);
    // The configuration directory from XDG_CONFIG_HOME or HOME; empty when neither is set.
    static std::string configDirFrom(const std::map<std::string, std::string>& environment);
    // "HOST", "HOST:PORT" or "[V6ADDRESS]:PORT" into host and port. False when malformed.
    static bool parseServer(const std::string& text, std::string& host, int& port);
};

// The environment of this process as a table.
std::map<std::string, std::string> processEnvironment();
