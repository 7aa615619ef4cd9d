// The status page as a real browser shows it: headless Chromium loads it from a running daemon
// with the virtual writers, and the text it renders must carry the writer rows and the figures.

#include "Browser.h"
#include "Sandbox.h"
#include "client/ProtocolClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct BrowserRun {
    int status = -1; // exit status, 128 + signal, or -1 when it was killed after the time-out
    std::string dom; // standard output
    std::string errors; // standard error
};

// Runs the browser in its own process group with HOME and the XDG directories inside home, so
// that it touches nothing outside the sandbox; the whole group is killed at the end, so no
// helper process outlives the test, and after timeoutMs when it hangs.
BrowserRun runBrowser(const std::string& program, const std::vector<std::string>& args, const std::string& home, int timeoutMs)
{
    std::filesystem::create_directories(home);
    std::string outPath = home + "/dom.html";
    std::string errPath = home + "/browser.err";

    std::vector<std::string> argStrings { program };
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry; ++entry) {
        std::string e = *entry;
        if (e.rfind("HOME=", 0) != 0 && e.rfind("XDG_", 0) != 0)
            envStrings.push_back(e);
    }
    envStrings.push_back("HOME=" + home);
    envStrings.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    envStrings.push_back("XDG_CACHE_HOME=" + home + "/.cache");
    envStrings.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    envStrings.push_back("XDG_RUNTIME_DIR=" + home + "/run");
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    // argv and envp are built before the fork: the child only calls async-signal-safe functions.
    std::vector<char*> argv, envp;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    BrowserRun run;
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) {
        run.errors = "cannot open the output files in " + home;
        for (int fd : { in, out, err })
            if (fd >= 0)
                ::close(fd);
        return run;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    if (pid < 0) {
        run.errors = "fork failed";
        return run;
    }
    ::setpgid(pid, pid); // also from here, so the group exists before a kill below

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            ended = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGKILL);
    if (!ended)
        ::waitpid(pid, &status, 0);
    else
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    run.dom = Sandbox::readPath(outPath);
    run.errors = Sandbox::readPath(errPath);
    return run;
}

// The text of the body as a reader sees it: elements and comments dropped (each one
// separates words, as table cells and headings do on screen), the entities of the site
// decoded, and every run of white space one blank.
std::string renderedText(const std::string& dom)
{
    size_t bodyStart = dom.find("<body");
    size_t bodyEnd = dom.rfind("</body>");
    std::string body = dom.substr(bodyStart == std::string::npos ? 0 : bodyStart,
        bodyEnd == std::string::npos || bodyEnd < bodyStart ? std::string::npos : bodyEnd - bodyStart);
    body = std::regex_replace(body, std::regex("<!--[\\s\\S]*?-->"), " ");
    body = std::regex_replace(body, std::regex("<(script|style)[^>]*>[\\s\\S]*?</\\1>"), " ");
    body = std::regex_replace(body, std::regex("<[^>]*>"), " ");
    struct Entity {
        const char* name;
        const char* text;
    } entities[] = { { "&nbsp;", " " }, { "&middot;", "\xC2\xB7" }, { "&lt;", "<" }, { "&gt;", ">" }, { "&quot;", "\"" }, { "&amp;", "&" } };
    for (const Entity& e : entities)
        body = std::regex_replace(body, std::regex(e.name), e.text);
    body = std::regex_replace(body, std::regex("\xC2\xA0"), " "); // a serialised no-break space
    body = std::regex_replace(body, std::regex("\\s+"), " ");
    size_t first = body.find_first_not_of(' ');
    size_t last = body.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
}

struct VirtualDrive {
    std::string kind; // "cdrw", "dvdrw", ...
    std::string identity; // vendor, product and revision, as an inquiry reports them
};

// The drives of the sandbox's virtual-drive directory, from the state file of each.
std::vector<VirtualDrive> virtualDrives(const std::string& dir)
{
    std::vector<VirtualDrive> drives;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string state = Sandbox::readPath(entry.path().string() + "/state");
        if (state.empty())
            continue;
        std::map<std::string, std::string> values;
        std::istringstream lines(state);
        for (std::string line; std::getline(lines, line);) {
            size_t blank = line.find(' ');
            if (blank != std::string::npos)
                values[line.substr(0, blank)] = line.substr(blank + 1);
        }
        drives.push_back({ values["kind"], values["vendor"] + " " + values["ident"] + " " + values["revision"] });
    }
    return drives;
}

// The part of text from the heading begin up to the heading end (or the end of the text).
std::string section(const std::string& text, const std::string& begin, const std::string& end)
{
    size_t from = text.find(begin);
    if (from == std::string::npos)
        return "";
    size_t to = text.find(end, from + begin.size());
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

} // namespace

TEST(BrowserTest, RenderedStatusPageShowsTheWritersAndTheStatistics)
{
    std::string chromium = findOnPath("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium not found on PATH; scripts/install-deps installs it";

    Sandbox box;
    // Three earlier burns in the history: two that worked (3 GB together) and one that failed,
    // so the totals differ from the figures since the start.
    box.writeFile("log/sessions",
        "20240301 10:00:00 anna                 00:01:00 00:05:00 2147483648 D OK\n"
        "20240302 11:00:00 bert                 00:02:00 00:06:00 1073741824 A OK\n"
        "20240303 12:00:00 carl                 00:03:00 00:07:00 734003200 D ERR_no_medium\n");
    ASSERT_TRUE(box.start()) << box.output();
    // The port listens before the start-up reload has found the writers; the pages are
    // answered once the accept loop runs.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Sandbox::Client client = box.connect();
        client.send("GET /logo.svg HTTP/1.0\r\n\r\n");
        if (!client.readAll(1000).empty())
            break;
    }

    std::string home = box.path("browser");
    std::vector<std::string> args { "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + home + "/profile", "--lang=en-US", "--dump-dom",
        "http://127.0.0.1:" + std::to_string(box.port()) + "/status.html" };
    // Chromium refuses to start as root with its own sandbox on.
    if (::geteuid() == 0)
        args.insert(args.begin(), "--no-sandbox");
    BrowserRun run = runBrowser(chromium, args, home, 40000);
    ASSERT_NE(run.status, -1) << "chromium did not finish within 40 seconds:\n" << run.errors;
    ASSERT_EQ(run.status, 0) << "chromium failed:\n" << run.errors;
    ASSERT_THAT(run.dom, HasSubstr("</html>")) << run.errors;
    EXPECT_THAT(run.dom, Not(HasSubstr("<i18n>")));

    std::string text = renderedText(run.dom);
    SCOPED_TRACE("rendered text: " + text);
    EXPECT_THAT(text, HasSubstr("Status of ZEDavuzov"));
    EXPECT_THAT(text, Not(HasSubstr("@")));

    // Each virtual writer is a row: its number, the identity its drive reports, the media it
    // writes, and its state.
    std::string writers = section(text, "Writers", "Connections");
    ASSERT_THAT(writers, HasSubstr("No Writer Media State Progress"));
    std::vector<VirtualDrive> drives = virtualDrives(box.vdriveDir());
    ASSERT_EQ(drives.size(), 2u);
    std::set<int> numbers;
    for (const VirtualDrive& drive : drives) {
        SCOPED_TRACE(drive.kind + ": " + drive.identity);
        size_t at = writers.find(" " + drive.identity + " ");
        if (at == std::string::npos) {
            ADD_FAILURE() << "no row for the writer";
            continue;
        }
        size_t numberStart = writers.rfind(' ', at - 1) + 1;
        numbers.insert(atoi(writers.c_str() + numberStart));
        size_t mediaStart = at + drive.identity.size() + 2;
        size_t state = writers.find(" free", mediaStart);
        EXPECT_NE(state, std::string::npos) << "the writer is not shown free";
        std::string media = writers.substr(mediaStart, state == std::string::npos ? 0 : state - mediaStart);
        EXPECT_THAT(media, HasSubstr("CD-R, CD-RW"));
        if (drive.kind == "dvdrw")
            EXPECT_THAT(media, HasSubstr("DVD+RW"));
        else
            EXPECT_THAT(media, Not(HasSubstr("DVD")));
    }
    EXPECT_EQ(numbers, (std::set<int> { 1, 2 }));

    std::string statistics = section(text, "Statistics", "Latest burns");
    EXPECT_THAT(statistics, HasSubstr("since start total"));
    EXPECT_THAT(statistics, HasSubstr("Sessions 0 2"));
    EXPECT_THAT(statistics, HasSubstr("GB written 0 3"));

    std::string burns = section(text, "Latest burns", "Status page");
    // Newest first.
    EXPECT_THAT(burns, HasSubstr("3 2024-03-03 12:00:00 carl 700 MB ERR_no_medium 2 2024-03-02 11:00:00 bert 1024 MB OK "
                                 "1 2024-03-01 10:00:00 anna 2048 MB OK"));
}

TEST(BrowserTest, LiveStatusPageFollowsABurnToTheEndWithoutAReload)
{
    std::string chromium = findOnPath("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium not found on PATH; scripts/install-deps installs it";

    Sandbox box;
    // Emulated writing at a tenth of real time: about seven seconds for the 10 MB below at 1x.
    box.setEnv("VDRIVE_TIMESCALE", "0.1");
    box.setConfig("ejectOnReservation", "false");
    box.setConfig("ejectOnDone", "true");
    box.setConfig("imageOnTheFly", "false");
    box.setConfig("waitForCD", "1");
    ASSERT_EQ(box.run({ "init", "cdrw" }, "", "vdrive").status, 0);
    ASSERT_EQ(box.run({ "insert", "0", "CD-R" }, "", "vdrive").status, 0);
    ASSERT_TRUE(box.start()) << box.output();
    for (int attempt = 0; attempt < 50; ++attempt) {
        Sandbox::Client client = box.connect();
        client.send("GET /logo.svg HTTP/1.0\r\n\r\n");
        if (!client.readAll(1000).empty())
            break;
    }

    std::string home = box.path("browser");
    std::vector<std::string> args { "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + home + "/profile", "--lang=en-US", "--remote-debugging-pipe", "about:blank" };
    if (::geteuid() == 0)
        args.insert(args.begin(), "--no-sandbox");
    PipeBrowser browser(chromium, args, home);
    ASSERT_TRUE(browser.started());
    std::string url = "http://127.0.0.1:" + std::to_string(box.port()) + "/status.html";
    nlohmann::json target = browser.call("Target.createTarget", { { "url", url } });
    ASSERT_FALSE(target.is_null()) << browser.lastError() << browser.errors();
    nlohmann::json attached = browser.call("Target.attachToTarget", { { "targetId", target["targetId"] }, { "flatten", true } });
    ASSERT_FALSE(attached.is_null()) << browser.lastError();
    std::string session = attached["sessionId"].get<std::string>();

    // What the page shows of the first writer, read as a visitor would see it.
    const std::string look = "(function () {"
                             " var card = document.querySelector('#live-writers [data-writer=\"1\"]');"
                             " var fill = card && card.querySelector('.bar .fill');"
                             " return JSON.stringify({ shown: !document.getElementById('live').hidden,"
                             "   state: card ? card.dataset.state : '', text: card ? card.innerText : '',"
                             "   bar: fill ? fill.style.width : '', mark: window.liveTestMark || '' }); })()";
    auto observe = [&] { return nlohmann::json::parse(browser.evaluate(session, look), nullptr, false); };

    nlohmann::json seen;
    for (int i = 0; i < 100; ++i) {
        seen = observe();
        if (seen.is_object() && seen["shown"] == true && seen["state"] == "free")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seen.is_object() && seen["shown"] == true) << "the live part never showed: " << seen.dump() << browser.errors();
    EXPECT_EQ(seen["state"], "free");
    // A mark in the page's own script state: a reload would lose it.
    browser.evaluate(session, "window.liveTestMark = 'this page'; ''");

    Sandbox::Client connection = box.connect();
    ProtocolClient& client = connection.protocol();
    client.open().requireOK();
    client.setProtocol(4).requireOK();
    client.command("user", { "alice", "desk" }).requireOK();
    client.command("newSession", { "live" }).requireOK();
    std::string data(10 * 1024 * 1024, 'x');
    for (size_t i = 0; i < data.size(); i += 4096)
        data[i] = static_cast<char>(i / 4096);
    client.putFile("big.bin", data, 0644, 1500000000).requireOK();
    client.command("setSpeed", { "1" }).requireOK();
    client.sendLine("burnSession");

    std::vector<std::string> bars; // the bar's widths while writing, in the order seen
    bool wrote = false;
    bool freeAgain = false;
    std::string holderText;
    for (int i = 0; i < 600 && !freeAgain; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = observe();
        if (!seen.is_object())
            continue;
        if (seen["state"] == "writing") {
            wrote = true;
            std::string bar = seen["bar"].get<std::string>();
            if (bars.empty() || bars.back() != bar)
                bars.push_back(bar);
            holderText = seen["text"].get<std::string>();
        } else if (wrote && seen["state"] == "free") {
            freeAgain = true;
        }
    }
    SCOPED_TRACE("last seen: " + seen.dump());
    ASSERT_TRUE(wrote) << "the card never showed the writer writing";
    // The bar moved: more than one width, each wider than the one before.
    ASSERT_GE(bars.size(), 2u) << "the bar did not move: " << ::testing::PrintToString(bars) << holderText;
    for (size_t i = 1; i < bars.size(); ++i)
        EXPECT_GT(atof(bars[i].c_str()), atof(bars[i - 1].c_str())) << bars[i - 1] << " then " << bars[i];
    // The user is the connection's user id, made of the system, user and host of "user".
    EXPECT_THAT(holderText, HasSubstr("writing CD-R by desk@127.0.0.1 (unknown-alice-desk)"));
    EXPECT_TRUE(std::regex_search(holderText, std::regex("[0-9]+ of [0-9]+ MB"))) << holderText;
    EXPECT_THAT(holderText, HasSubstr("drive buffer"));
    ASSERT_TRUE(freeAgain) << "the card did not turn free";
    EXPECT_EQ(seen["mark"], "this page") << "the page was reloaded";
    EXPECT_THAT(seen["text"].get<std::string>(), HasSubstr("free"));
    // The job opened the tray at its end: the free writer says so.
    EXPECT_THAT(seen["text"].get<std::string>(), HasSubstr("tray open"));

    String line;
    std::string last;
    while (client.channel().readLine(line, 30000) == LineChannel::ReadStatus::Line) {
        last = line.str();
        if (last.rfind("OK", 0) == 0 || last.rfind("ERR", 0) == 0)
            break;
    }
    EXPECT_EQ(last, "OK cdrecord success") << box.log();
    // The latest burns table followed as well.
    std::string burns = browser.evaluate(session, "document.getElementById('sessions-table').innerText");
    EXPECT_THAT(burns, HasSubstr("OK"));
    EXPECT_THAT(burns, HasSubstr("alice"));
}

namespace {

// A browser on a page of box at a 1280 by 900 window, attached for Runtime.evaluate; the
// session is "" when it could not be opened (lastError() and errors() say why).
struct OpenPage {
    std::unique_ptr<PipeBrowser> browser;
    std::string session;
};

OpenPage openPage(Sandbox& box, const std::string& uri, const std::string& language = "en-US")
{
    OpenPage page;
    std::string chromium = findOnPath("chromium");
    if (chromium.empty())
        return page;
    std::string home = box.path("browser-" + std::to_string(::getpid()) + "-" + language);
    std::vector<std::string> args { "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync", "--window-size=1280,900",
        "--hide-scrollbars", "--user-data-dir=" + home + "/profile", "--lang=" + language, "--accept-lang=" + language,
        "--remote-debugging-pipe", "about:blank" };
    if (::geteuid() == 0)
        args.insert(args.begin(), "--no-sandbox");
    page.browser = std::make_unique<PipeBrowser>(chromium, args, home);
    if (!page.browser->started())
        return page;
    std::string url = "http://127.0.0.1:" + std::to_string(box.port()) + uri;
    nlohmann::json target = page.browser->call("Target.createTarget", { { "url", url } });
    if (target.is_null())
        return page;
    nlohmann::json attached = page.browser->call("Target.attachToTarget", { { "targetId", target["targetId"] }, { "flatten", true } });
    if (attached.is_null())
        return page;
    page.session = attached["sessionId"].get<std::string>();
    return page;
}

void startAndWaitForPages(Sandbox& box)
{
    ASSERT_TRUE(box.start()) << box.output();
    for (int attempt = 0; attempt < 50; ++attempt) {
        Sandbox::Client client = box.connect();
        client.send("GET /logo.svg HTTP/1.0\r\n\r\n");
        if (!client.readAll(1000).empty())
            break;
    }
}

} // namespace

// At 1280 px the writers table of the configuration fits its card, long device paths and all:
// no column sticks out past the card's edge, and the page needs no sideways scrolling.
TEST(BrowserTest, WritersTableStaysInsideItsCardAt1280Pixels)
{
    ASSERT_FALSE(findOnPath("chromium").empty()) << "chromium not found on PATH; scripts/install-deps installs it";
    Sandbox box;
    startAndWaitForPages(box);
    OpenPage page = openPage(box, "/config/writers.html");
    ASSERT_FALSE(page.session.empty()) << page.browser->lastError() << page.browser->errors();
    const std::string measure = "(function () {"
                                " var table = document.querySelector('table.grid');"
                                " var card = document.querySelector('main');"
                                " if (!table || !card || table.rows.length < 3) return '';"
                                " var t = table.getBoundingClientRect(), c = card.getBoundingClientRect();"
                                " var box = document.querySelector('.scroll');"
                                " return JSON.stringify({ tableRight: t.right, cardRight: c.right, viewport: window.innerWidth,"
                                "   pageWidth: document.documentElement.scrollWidth,"
                                "   hidden: box ? box.scrollWidth - box.clientWidth : 0 }); })()";
    nlohmann::json seen;
    for (int i = 0; i < 100; ++i) {
        seen = nlohmann::json::parse(page.browser->evaluate(page.session, measure), nullptr, false);
        if (seen.is_object())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seen.is_object()) << "the writers table with both writers never showed";
    SCOPED_TRACE(seen.dump());
    EXPECT_EQ(seen["viewport"].get<double>(), 1280);
    EXPECT_LE(seen["tableRight"].get<double>(), seen["cardRight"].get<double>());
    EXPECT_LE(seen["pageWidth"].get<double>(), 1280);
    EXPECT_LE(seen["hidden"].get<double>(), 0) << "the table needs scrolling inside its card";
}

// The latest burns of the history in the German page read as German dates, also after the
// script has redrawn the table from the feed.
TEST(BrowserTest, GermanStatusPageWritesGermanDates)
{
    ASSERT_FALSE(findOnPath("chromium").empty()) << "chromium not found on PATH; scripts/install-deps installs it";
    Sandbox box;
    box.writeFile("log/sessions", "20240301 10:00:00 anna                 00:01:00 00:05:00 2147483648 D OK\n");
    startAndWaitForPages(box);
    OpenPage page = openPage(box, "/status.html", "de");
    ASSERT_FALSE(page.session.empty()) << page.browser->lastError() << page.browser->errors();
    const std::string look = "(function () { var live = document.getElementById('live');"
                             " var table = document.getElementById('sessions-table');"
                             " return JSON.stringify({ drawn: !!live && !live.hidden, burns: table ? table.innerText : '',"
                             "   footer: document.querySelector('footer') ? document.querySelector('footer').innerText : '' }); })()";
    nlohmann::json seen;
    for (int i = 0; i < 100; ++i) {
        seen = nlohmann::json::parse(page.browser->evaluate(page.session, look), nullptr, false);
        if (seen.is_object() && seen["drawn"] == true)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seen.is_object() && seen["drawn"] == true) << "the live part never showed";
    SCOPED_TRACE(seen.dump());
    EXPECT_THAT(seen["burns"].get<std::string>(), HasSubstr("01.03.2024"));
    EXPECT_THAT(seen["burns"].get<std::string>(), Not(HasSubstr("20240301")));
    EXPECT_TRUE(std::regex_search(seen["footer"].get<std::string>(), std::regex("Seite erstellt [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} ")));
}
