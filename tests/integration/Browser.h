#pragma once
// Headless Chromium for the page tests: found on PATH and driven over its DevTools pipe, with its
// home, profile and helper processes kept inside the test's sandbox.

#include "Sandbox.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// The first executable of that name on PATH, "" when there is none.
inline std::string findOnPath(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// A browser driven over its DevTools pipe (descriptors 3 and 4 of the child, messages ended by
// a zero byte), so a test can look at one page again and again while it lives. Runs in its own
// process group with HOME and the XDG directories inside home; the group is killed at the end.
class PipeBrowser {
public:
    PipeBrowser(const std::string& program, std::vector<std::string> args, const std::string& home)
    {
        std::filesystem::create_directories(home + "/run");
        std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
        args.insert(args.begin(), program);
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            std::string e = *entry;
            if (e.rfind("HOME=", 0) != 0 && e.rfind("XDG_", 0) != 0)
                env.push_back(e);
        }
        env.push_back("HOME=" + home);
        env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
        env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
        env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
        env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
        std::vector<char*> argv, envp;
        for (auto& s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        int toBrowser[2], fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0)
            return;
        // Above 4, so that the child's dup2 onto 3 and 4 always makes a new, inherited copy.
        int readEnd = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
        int writeEnd = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int err = ::open((home + "/browser.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_errPath = home + "/browser.err";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(in, 0);
            ::dup2(err, 1);
            ::dup2(err, 2);
            ::dup2(readEnd, 3);
            ::dup2(writeEnd, 4);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(err);
        ::close(readEnd);
        ::close(writeEnd);
        m_send = toBrowser[1];
        m_receive = fromBrowser[0];
        if (m_pid > 0)
            ::setpgid(m_pid, m_pid);
    }
    ~PipeBrowser()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
        for (int fd : { m_send, m_receive })
            if (fd >= 0)
                ::close(fd);
    }
    PipeBrowser(const PipeBrowser&) = delete;
    PipeBrowser& operator=(const PipeBrowser&) = delete;

    bool started() const { return m_pid > 0 && m_send >= 0; }
    std::string errors() const { return Sandbox::readPath(m_errPath); }

    // Sends one command and waits for its answer (events meanwhile are dropped); the "result"
    // object, or null after timeoutMs or an "error" answer (then lastError() says why).
    nlohmann::json call(const std::string& method, const nlohmann::json& params, const std::string& session = "",
        int timeoutMs = 20000)
    {
        nlohmann::json message { { "id", ++m_id }, { "method", method }, { "params", params } };
        if (!session.empty())
            message["sessionId"] = session;
        std::string bytes = message.dump();
        bytes.push_back('\0');
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(m_send, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                m_lastError = "cannot write to the browser";
                return nullptr;
            }
            done += static_cast<size_t>(n);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t end;
            while ((end = m_buffer.find('\0')) != std::string::npos) {
                nlohmann::json answer = nlohmann::json::parse(m_buffer.substr(0, end), nullptr, false);
                m_buffer.erase(0, end + 1);
                if (answer.is_object() && answer.contains("id") && answer["id"] == m_id) {
                    if (answer.contains("error")) {
                        m_lastError = answer["error"].dump();
                        return nullptr;
                    }
                    return answer["result"];
                }
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) {
                m_lastError = method + " got no answer";
                return nullptr;
            }
            struct pollfd fd { m_receive, POLLIN, 0 };
            if (::poll(&fd, 1, left) <= 0)
                continue;
            char chunk[65536];
            ssize_t n = ::read(m_receive, chunk, sizeof chunk);
            if (n <= 0) {
                m_lastError = "the browser closed its pipe";
                return nullptr;
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // The value of a JavaScript expression in the page of the session ("" when it failed).
    std::string evaluate(const std::string& session, const std::string& expression)
    {
        nlohmann::json result = call("Runtime.evaluate", { { "expression", expression }, { "returnByValue", true } }, session);
        if (result.is_null() || !result["result"].contains("value") || !result["result"]["value"].is_string())
            return "";
        return result["result"]["value"].get<std::string>();
    }
    const std::string& lastError() const { return m_lastError; }

private:
    pid_t m_pid = -1;
    int m_send = -1;
    int m_receive = -1;
    int m_id = 0;
    std::string m_buffer;
    std::string m_errPath;
    std::string m_lastError;
};

