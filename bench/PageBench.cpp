// The burn page's upload against plinth's: one large file (1 GB by default) uploaded through
// /burn.html in headless Chromium over the WebSocket, and by plinth over TCP, to the same sandbox
// server, best of two rounds each. The page is timed from its start of the upload to the last
// reply of it, plinth from its first upload line to its last; the ratio is plinth's time over the
// page's (goal 0.5).
//
//   page_bench [upload MB (default 1024)]
//
// Exits 2 when the goal is missed, 1 when a measurement could not be made.

#include "Browser.h"
#include "PlinthUpload.h"
#include "Sandbox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rounds = 2;

class Page {
public:
    Page(Sandbox& box, const std::string& chromium)
        : m_box(box)
    {
        std::string home = box.path("browser");
        std::vector<std::string> args { "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--user-data-dir=" + home + "/profile", "--remote-debugging-pipe", "about:blank" };
        if (::geteuid() == 0)
            args.insert(args.begin(), "--no-sandbox");
        m_browser = std::make_unique<PipeBrowser>(chromium, args, home);
    }
    std::string js(const std::string& expression) { return m_browser->evaluate(m_session, "String((function () { return " + expression + "; })())"); }
    bool waitFor(const std::string& condition, int timeoutMs)
    {
        for (auto end = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < end;) {
            if (js("!!(" + condition + ")") == "true")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Opens the page, signed in anonymously with the file chosen; false when it could not.
    bool open(const std::string& file)
    {
        nlohmann::json target = m_browser->call("Target.createTarget", { { "url", "http://127.0.0.1:" + std::to_string(m_box.port()) + "/burn.html" } });
        if (target.is_null())
            return false;
        nlohmann::json attached = m_browser->call("Target.attachToTarget", { { "targetId", target["targetId"] }, { "flatten", true } });
        if (attached.is_null())
            return false;
        m_session = attached["sessionId"].get<std::string>();
        if (!waitFor("document.readyState === 'complete' && !!window.BurnLines", 20000))
            return false;
        js("document.getElementById('anonymous-button').click()");
        if (!waitFor("!document.getElementById('choose-section').hidden", 20000))
            return false;
        nlohmann::json document = m_browser->call("DOM.getDocument", nlohmann::json::object(), m_session);
        nlohmann::json node = m_browser->call("DOM.querySelector", { { "nodeId", document["root"]["nodeId"] }, { "selector", "#pick-files" } }, m_session);
        if (node.is_null() || m_browser->call("DOM.setFileInputFiles", { { "files", { file } }, { "nodeId", node["nodeId"] } }, m_session).is_null())
            return false;
        return waitFor("document.querySelectorAll('#tree li.file').length === 1", 10000);
    }
    // One upload of the chosen file: the page's own seconds, -1 when it did not finish.
    double upload()
    {
        js("document.getElementById('burn-button').click()");
        if (!waitFor("document.getElementById('burn').dataset.uploadSeconds", 600000))
            return -1;
        double seconds = std::atof(js("document.getElementById('burn').dataset.uploadSeconds").c_str());
        // The burn after it is refused (the file fits on no CD) or cancelled; either ends it.
        js("document.getElementById('cancel-button').click()");
        waitFor("document.getElementById('burn').dataset.outcome", 60000);
        js("document.getElementById('new-button').click()");
        return seconds;
    }

private:
    Sandbox& m_box;
    std::unique_ptr<PipeBrowser> m_browser;
    std::string m_session;
};

} // namespace

int main(int argc, char** argv)
{
    long long megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
    if (megabytes <= 0)
        return std::fprintf(stderr, "usage: page_bench [upload MB]\n"), 1;
    std::string chromium = findOnPath("chromium");
    if (chromium.empty())
        return std::fprintf(stderr, "chromium not found on PATH (scripts/install-deps)\n"), 1;
    Sandbox box;
    box.setConfig("maxMBytesPerSession", std::to_string(megabytes + 100));
    box.setConfig("maxConnectionsPerHost", "12");
    if (box.run({ "init", "cdrw" }, "", "vdrive").status != 0 || !box.start())
        return std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str()), 1;
    if (!box.waitForLog("waiting for request...", 60000))
        return std::fprintf(stderr, "the server does not answer\n"), 1;
    std::string file = box.path("large.bin");
    {
        std::string block(1024 * 1024, '\0');
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
        FILE* out = std::fopen(file.c_str(), "wb");
        for (long long i = 0; out && i < megabytes; i++)
            std::fwrite(block.data(), 1, block.size(), out);
        if (!out || std::fclose(out) != 0)
            return std::fprintf(stderr, "cannot write %s\n", file.c_str()), 1;
    }
    Page page(box, chromium);
    if (!page.open(file))
        return std::fprintf(stderr, "the page did not open or take the file\n%s\n", box.log().c_str()), 1;
    double best = 1e9, bestPlinth = 1e9;
    for (int round = 0; round < rounds; round++) {
        double t = plinthUpload(box, { "burn", "--check", file });
        if (t <= 0)
            return std::fprintf(stderr, "plinth did not upload the file\n%s\n", box.log().c_str()), 1;
        bestPlinth = std::min(bestPlinth, t);
        t = page.upload();
        if (t <= 0)
            return std::fprintf(stderr, "the page did not upload the file\n%s\n", box.log().c_str()), 1;
        best = std::min(best, t);
    }
    double ratio = bestPlinth / best;
    bool met = ratio >= 0.5;
    std::printf("the burn page: one %lld MB file uploaded through the page (Chromium, WebSocket) against plinth, best of %d\n", megabytes, rounds);
    std::printf("  page %8.1f MB/s   plinth %8.1f MB/s   ratio %.2f  (goal 0.50: %s)\n", static_cast<double>(megabytes) / best,
        static_cast<double>(megabytes) / bestPlinth, ratio, met ? "met" : "MISSED");
    return met ? 0 : 2;
}
