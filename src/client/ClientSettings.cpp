/*
 * Merges the command line, an environment table and the configuration file into one
 * ClientSettings. resolve drives the rest: it gets the directory from configDirFrom, reads the
 * file's pairs once, then settles the settings one after another, mostly by taking the first
 * source that has a value and keeping that source's name for error messages. A value that is
 * present but malformed ends in an Exception; it does not fall through to the next source. The
 * environment arrives as a map, which processEnvironment can fill from the real one, so resolve
 * itself does not touch the process's variables.
 */
#include "client/ClientSettings.h"

#include "client/TlsTransport.h"
#include "core/Exception.h"
#include "core/SystemCall.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace {

std::string trimmed(const std::string& text)
{
    // "\r" is among the blanks because getline leaves it on each line of a file with CRLF line
    // ends.
    size_t begin = text.find_first_not_of(" \t\r");
    // With nothing but blanks begin is npos, and substr would throw.
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The words are compared exactly, so "Yes" gives nullopt, which resolve turns into an error.
std::optional<bool> parseYesNo(const std::string& text)
{
    for (const char* yes : { "yes", "true", "on", "1" })
        if (text == yes)
            return true;
    for (const char* no : { "no", "false", "off", "0" })
        if (text == no)
            return false;
    return std::nullopt;
}

// The file's "name = value" pairs; an absent file gives none.
std::map<std::string, std::string> readConfigFile(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT || errno == ENOTDIR)
            return values;
        throw Exception(errorText(path));
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        size_t equals = text.find('=');
        std::string name = trimmed(text.substr(0, equals));
        // Without a "=" the name above is the whole line. This test must come before equals + 1 is
        // used, as npos + 1 wraps to 0 and the line would become its own value.
        if (equals == std::string::npos || name.empty())
            throw Exception(path + ", line " + std::to_string(number) + ": expected name = value");
        if (name != "server" && name != "user" && name != "tls" && name != "tls-fingerprint" && name != "password-file")
            throw Exception(path + ", line " + std::to_string(number) + ": unknown setting " + name);
        // A name given twice keeps its last value. An empty value is stored too and counts as
        // given.
        values[name] = trimmed(text.substr(equals + 1));
    }
    return values;
}

// A path of the file with "~" or "~/..." made the home directory, as a shell would.
std::string expandHome(const std::string& path, const std::map<std::string, std::string>& environment, const std::string& where)
{
    // With HOME=/home/ann, "~/key" becomes "/home/ann/key"; "~bob/key" is left as it is.
    if (path != "~" && path.rfind("~/", 0) != 0)
        return path;
    auto home = environment.find("HOME");
    if (home == environment.end() || home->second.empty())
        throw Exception(where + ": " + path + " starts with ~, but HOME is not set; give the whole path");
    return home->second + path.substr(1);
}

} // namespace

std::map<std::string, std::string> processEnvironment()
{
    std::map<std::string, std::string> table;
    for (char** entry = environ; entry && *entry; entry++) {
        // Split at the first "=", since a value may hold more of them. emplace keeps the first
        // entry when a name occurs twice.
        const char* equals = std::strchr(*entry, '=');
        if (equals)
            table.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)), std::string(equals + 1));
    }
    return table;
}

std::string ClientSettings::configDirFrom(const std::map<std::string, std::string>& environment)
{
    auto xdg = environment.find("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME.
    if (xdg != environment.end() && !xdg->second.empty() && xdg->second[0] == '/')
        return xdg->second + "/plinth";
    auto home = environment.find("HOME");
    if (home != environment.end() && !home->second.empty())
        return home->second + "/.config/plinth";
    return "";
}

// host and port may already be changed when this returns false, so a caller must not use them
// then; resolve throws.
bool ClientSettings::parseServer(const std::string& text, std::string& host, int& port)
{
    std::string rest = text;
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        // For "[::1]:99" the bracket closes at 4: host is "::1", the rest is ":99" and the port
        // text "99".
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            portText = rest.substr(1);
        }
    } else {
        size_t colon = rest.rfind(':');
        // More than one colon without brackets: a bare IPv6 address without a port.
        if (colon != std::string::npos && rest.find(':') == colon) {
            host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
        } else {
            host = rest;
        }
    }
    if (host.empty())
        return false;
    port = defaultPort;
    // A colon at the end promises a port, so "host:" is refused instead of getting the default.
    if (!portText.empty() || (text.size() > 0 && text.back() == ':')) {
        // At most five digits keeps stoi from overflowing: 99999 still converts and then fails the
        // range check.
        if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoi(portText);
        if (port < 1 || port > 65535)
            return false;
    }
    return true;
}

ClientSettings ClientSettings::resolve(const Overrides& commandLine, const std::map<std::string, std::string>& environment)
{
    ClientSettings settings;
    settings.configDir = configDirFrom(environment);
    std::map<std::string, std::string> file;
    std::string filePath = settings.configDir.empty() ? "" : settings.configDir + "/config";
    if (!filePath.empty())
        file = readConfigFile(filePath);

    // An empty variable counts as unset, so the file gets its turn.
    auto fromEnvironment = [&](const char* name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    };
    // Unlike in the environment, an empty value in the file is a value: "server =" reaches
    // parseServer and is refused.
    auto fromFile = [&](const char* name) -> std::optional<std::string> {
        auto found = file.find(name);
        if (found == file.end())
            return std::nullopt;
        return found->second;
    };

    struct Source {
        std::optional<std::string> value;
        std::string where;
    };
    // The order of the list is the precedence. Source carries its origin along so that errors can
    // name it and the password file can be treated by where it came from.
    auto pick = [](std::initializer_list<Source> sources) -> Source {
        for (const Source& source : sources)
            if (source.value)
                return source;
        return {};
    };

    Source server = pick({ { commandLine.server, "--server" }, { fromEnvironment("PLINTH_SERVER"), "PLINTH_SERVER" }, { fromFile("server"), filePath } });
    if (server.value && !parseServer(*server.value, settings.host, settings.port))
        throw Exception("invalid server address \"" + *server.value + "\" (from " + server.where + "); expected HOST or HOST:PORT");
    Source user = pick({ { commandLine.user, "--user" }, { fromEnvironment("PLINTH_USER"), "PLINTH_USER" }, { fromFile("user"), filePath } });
    if (user.value)
        settings.user = *user.value;

    if (commandLine.tls) {
        settings.tls = *commandLine.tls;
    } else if (auto text = fromFile("tls")) {
        std::optional<bool> value = parseYesNo(*text);
        if (!value)
            throw Exception(filePath + ": tls must be yes or no, not \"" + *text + "\"");
        settings.tls = *value;
    }
    // Settled after tls, because a fingerprint from either source switches TLS on even where tls
    // was set to no.
    Source fingerprint = pick({ { commandLine.tlsFingerprint, "--tls-fingerprint" }, { fromFile("tls-fingerprint"), filePath } });
    if (fingerprint.value) {
        settings.tlsFingerprint = normaliseFingerprint(*fingerprint.value);
        if (settings.tlsFingerprint.empty())
            throw Exception("invalid certificate fingerprint (from " + fingerprint.where + "); expected 32 bytes of hex, as plinth shows it");
        // A fingerprint given by hand only makes sense on an encrypted connection.
        settings.tls = true;
    }
    Source passwordFile = pick({ { commandLine.passwordFile, "--password-file" }, { fromFile("password-file"), filePath } });
    // Only a path from the file gets its "~" expanded; one from the command line is used as given.
    if (passwordFile.value)
        settings.passwordFile = passwordFile.where == filePath ? expandHome(*passwordFile.value, environment, filePath) : *passwordFile.value;
    return settings;
}
