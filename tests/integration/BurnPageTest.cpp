// The burn page in a real browser: headless Chromium opens /burn.html from a sandbox server,
// signs in, is given files as a person picks them, and burns onto the virtual CD-R over the
// WebSocket; the disc is then read back and compared with what was chosen.

#include "Browser.h"
#include "Sandbox.h"
#include "TestFiles.h"
#include "client/CommandLine.h"
#include "client/JobEvent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <openssl/sha.h>
#include <regex>
#include <thread>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Bytes of the size, a different sequence for each seed.
std::string bytesOfSize(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    // Unsigned arithmetic wraps modulo 2^32 here. The multiplier is odd, so two different seeds
    // cannot start from the same value.
    unsigned value = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        value = value * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23. In a generator like this the low bits repeat after a
        // few steps: multiplier and increment are both odd, so the lowest bit merely alternates
        // between 0 and 1.
        data[i] = static_cast<char>(value >> 16);
    }
    return data;
}

// Missing parent folders are made first, and folders that exist already are left as they are, so
// tests can write several files below one folder in any order. The stream is a temporary: it is
// flushed and closed at the end of its statement, before the browser or a tool is given the path.
void writeBytes(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives 64 lower-case hex digits, the form in which the manifest and the SHA256SUMS file on the
// disc are compared.
std::string sha256Hex(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // Two digits for each of the 32 digest bytes and one place for the final NUL, 65 in all. Each
    // snprintf below writes two digits and a NUL, which the next one overwrites; the last NUL ends
    // up in hex[64].
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The sample bytes of a WAV file (its data chunk).
std::string wavData(const std::string& wav)
{
    // The chunks begin after the 12 bytes of "RIFF", the file length and "WAVE".
    size_t at = 12;
    // A chunk starts with a name of four bytes and a length of four, so the walk ends when fewer
    // than 8 bytes are left.
    while (at + 8 <= wav.size()) {
        // The length is little-endian: the bytes 10 00 00 00 give 16. The characters are taken as
        // unsigned first, or a byte from 0x80 up would be negative and spoil the sum; the top byte
        // is widened to 32 bits unsigned because its shift by 24 could overflow an int.
        uint32_t size = static_cast<unsigned char>(wav[at + 4]) | static_cast<unsigned char>(wav[at + 5]) << 8
            | static_cast<unsigned char>(wav[at + 6]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 7])) << 24;
        if (wav.compare(at, 4, "data") == 0)
            return wav.substr(at + 8, size);
        // Chunks are padded to an even length, and the padding byte is not counted in the length.
        // A format chunk of 16 bytes at 12 leads to 12 + 8 + 16 = 36; one of 17 bytes would lead
        // to 38.
        at += 8 + size + (size & 1);
    }
    // Without a data chunk the result is empty. The audio test asks for more than a second of
    // samples before it compares, so an empty result fails there instead of matching anything.
    return "";
}

// The way back for binary data that a page hands over as hex, two digits to a byte: "0aff" becomes
// the bytes 10 and 255. Empty text gives no bytes, which is also what arrives when the page's
// fetch failed.
std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A JavaScript string literal of text.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// A test first makes its settings on box, then calls startServer, startBrowser and openPage, in
// this order: the address needs the server's port, and the helpers that talk to a page need the
// browser and the tab's session. Helpers that use ASSERT return void because GoogleTest demands
// it; a failure in one of them returns from that helper and is recorded, it does not unwind the
// test.
class BurnPageTest : public ::testing::Test {
protected:
    // Writing to a pipe or socket whose other end has gone would otherwise end the whole test
    // process by SIGPIPE. Ignored, the write fails with an error, and one browser that exits early
    // costs one test.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        chromium = findOnPath("chromium");
        // A fatal failure in SetUp keeps the test body from running, so the body can rely on a
        // browser having been found.
        ASSERT_FALSE(chromium.empty()) << "chromium not found on PATH; scripts/install-deps installs it";
        // These are settings for all the tests of the fixture and are made before the server
        // starts. A test adds its own, such as a session limit, before it calls startServer.
        box.setConfig("ejectOnReservation", "false");
        box.setConfig("imageOnTheFly", "false");
        box.setConfig("waitForCD", "1");
        // A browser opens six connections to a server at once, some before it has anything to
        // ask; the default of four waiting for their first line refuses the others.
        box.setConfig("maxConnectionsPerHost", "12");
    }

    // Drive 0 of the virtual drives is the one the server and the page call writer 1. It gets its
    // blank CD-R before the server starts, and the wait for the log line keeps the browser from
    // connecting before the server takes requests.
    void startServer()
    {
        ASSERT_EQ(box.run({ "init", "cdrw" }, "", "vdrive").status, 0);
        ASSERT_EQ(box.run({ "insert", "0", "CD-R" }, "", "vdrive").status, 0);
        ASSERT_TRUE(box.start()) << box.output();
        ASSERT_TRUE(box.waitForLog("waiting for request...", 60000)) << box.log();
    }

    std::string url(const std::string& path, const std::string& scheme = "http", const std::string& host = "127.0.0.1") const
    {
        return scheme + "://" + host + ":" + std::to_string(box.port()) + path;
    }

    void startBrowser(const std::vector<std::string>& extra = {})
    {
        std::string home = box.path("browser");
        // The profile lies in this test's sandbox, so no cookies or stored settings come over from
        // another test. The language is fixed because the tests compare the page's English
        // sentences, and the remote debugging pipe is the channel over which PipeBrowser gives its
        // commands.
        std::vector<std::string> args { "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + home + "/profile", "--lang=en-US", "--remote-debugging-pipe" };
        // Extra switches follow the defaults, so a test that passes --lang=de-DE has it after
        // --lang=en-US. The start page has to come after them all.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("about:blank");
        // Chromium does not start as root with its own sandbox on, and root is the usual user in a
        // build container.
        if (::geteuid() == 0)
            args.insert(args.begin(), "--no-sandbox");
        browser = std::make_unique<PipeBrowser>(chromium, args, home);
        ASSERT_TRUE(browser->started());
    }

    // Opens address in a new tab and makes it the one the helpers below talk to.
    void openTab(const std::string& address)
    {
        nlohmann::json target = browser->call("Target.createTarget", { { "url", address } });
        ASSERT_FALSE(target.is_null()) << browser->lastError() << browser->errors();
        // Kept so that a test can close this very tab later and watch what the server does then.
        targetId = target["targetId"].get<std::string>();
        // With flatten, the commands for the tab travel over the browser's one connection and are
        // told apart by the session id, which is why that id goes along with each call for the
        // page.
        nlohmann::json attached = browser->call("Target.attachToTarget", { { "targetId", targetId }, { "flatten", true } });
        ASSERT_FALSE(attached.is_null()) << browser->lastError();
        session = attached["sessionId"].get<std::string>();
    }

    void openPage(const std::string& address)
    {
        openTab(address);
        // A loaded document alone is not enough: the tests also need the page's script to have
        // defined BurnLines, and the burn element they read the outcome from. On a timeout the
        // page's markup and the browser's error output go into the failure message.
        ASSERT_TRUE(waitFor("document.readyState === 'complete' && !!window.BurnLines && !!document.getElementById('burn')", 20000))
            << js("document.documentElement.outerHTML") << browser->errors();
    }

    // The value of expression, as a string.
    std::string js(const std::string& expression) { return browser->evaluate(session, "String((function () { return " + expression + "; })())"); }
    // A promise's value, as a string.
    std::string jsAwait(const std::string& expression, int timeoutMs = 20000)
    {
        // awaitPromise holds the reply back until the promise is settled, and then(String) with
        // returnByValue puts the value itself into the reply instead of a reference to an object
        // in the page.
        nlohmann::json result = browser->call("Runtime.evaluate",
            { { "expression", "(" + expression + ").then(String)" }, { "awaitPromise", true }, { "returnByValue", true } }, session, timeoutMs);
        // A failed call, a timeout or a promise rejected with an Error object leaves no string to
        // return. The result is then empty, so a caller that has to tell this from a real empty
        // string asks the browser for its last error.
        if (result.is_null() || !result["result"].contains("value") || !result["result"]["value"].is_string())
            return "";
        return result["result"]["value"].get<std::string>();
    }
    // The condition is a JavaScript expression, judged by truthiness: a missing or empty dataset
    // value counts as not yet, so a test can pass dataset.outcome as it stands.
    bool waitFor(const std::string& condition, int timeoutMs = 30000)
    {
        // The steady clock keeps the limit right even if the system time is set during the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (js("!!(" + condition + ")") == "true")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // This is the DOM's own click: the page's handlers run as for a mouse click, but the element
    // need not be in view, and a disabled button does nothing. The id goes in as a quoted literal,
    // so its characters cannot break the script.
    void click(const std::string& id) { js("document.getElementById(" + quoted(id) + ").click()"); }
    std::string text(const std::string& id) { return js("document.getElementById(" + quoted(id) + ").innerText"); }

    // The files as a person picks them in the file dialogue of the input.
    void pick(const std::string& inputId, const std::vector<std::string>& paths)
    {
        // A page's script may not put paths into a file input, so the files are set through the
        // DevTools protocol. Its node ids belong to the document loaded at the time, which is why
        // the input is looked up anew for each pick.
        nlohmann::json document = browser->call("DOM.getDocument", nlohmann::json::object(), session);
        ASSERT_FALSE(document.is_null()) << browser->lastError();
        nlohmann::json node = browser->call("DOM.querySelector", { { "nodeId", document["root"]["nodeId"] }, { "selector", "#" + inputId } }, session);
        ASSERT_FALSE(node.is_null()) << browser->lastError();
        nlohmann::json set = browser->call("DOM.setFileInputFiles", { { "files", paths }, { "nodeId", node["nodeId"] } }, session);
        ASSERT_FALSE(set.is_null()) << browser->lastError();
    }

    void signInAnonymously()
    {
        click("anonymous-button");
        // Waiting for the choose section alone would be too early for tests that read the capacity
        // line, so the list of writers must have arrived as well.
        ASSERT_TRUE(waitFor("!document.getElementById('choose-section').hidden && document.getElementById('capacity').children.length > 0"))
            << text("signin-state") << "\n" << box.log();
    }

    // Burns what is chosen; the outcome the page reports ("done", "failed", "cancelled").
    std::string burnAndWait(int timeoutMs = 60000)
    {
        // An outcome left from an earlier burn would end the wait at once. The tests therefore
        // click new-button before they call this a second time on the same page.
        click("burn-button");
        // A timeout comes back as a sentence instead of a failure here: the caller's comparison
        // with "done" or "failed" then fails and prints what the page was showing.
        if (!waitFor("document.getElementById('burn').dataset.outcome", timeoutMs))
            return "(no outcome; the page shows: " + text("progress-section") + ")";
        return js("document.getElementById('burn').dataset.outcome");
    }

    // The vdrive tool is asked each time and the path is not kept, so after another disc is
    // inserted the answer is for the disc now in drive 0. The newline is cut off because the path
    // goes quoted into further shell commands.
    std::string discPath() { return capture("VDRIVEDIR=" + shellQuoted(box.vdriveDir()) + " " + shellQuoted(box.binDir() + "/vdrive") + " path 0 | tr -d '\\n'"); }
    std::string readBack(const std::string& discPathName)
    {
        // With -R isoinfo goes by the Rock Ridge names, which keep case, blanks and long names;
        // the plain ISO 9660 names would not match the chosen ones. The file's bytes come on
        // standard output, and error messages are dropped so that they cannot mix with them.
        return capture("isoinfo -R -i " + shellQuoted(discPath()) + " -x " + shellQuoted(discPathName) + " 2>/dev/null");
    }

    bool writerFree()
    {
        // The state is asked over a connection of its own, apart from the browser. With HTTP/1.0
        // the server closes after the answer, which is how readAll finds the end before its three
        // seconds are over.
        Sandbox::Client client = box.connect();
        client.send("GET /status.json HTTP/1.0\r\n\r\n");
        std::string answer = client.readAll(3000);
        // [^}]* cannot pass the closing brace of the entry for writer 1, so a second writer that
        // is free does not make a busy first one look free. An empty answer counts as not free.
        return std::regex_search(answer, std::regex("\"number\": 1,[^}]*\"state\": \"free\""));
    }
    // What is left of uploads in the spool: every file but the writers' image files (kept for
    // the next burn, as removeSessions says) and the record of a session without files.
    std::vector<std::string> uploadsLeft()
    {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(box.spoolDir())) {
            std::string name = entry.path().filename().string();
            // A writer's image file is passed over just when it lies directly in the spool, such
            // as cdimage1.iso; a file of that name inside a session's folder counts as left over.
            bool writerImage = entry.path().parent_path() == box.spoolDir() && std::regex_match(name, std::regex("cdimage[0-9]+\\.iso"));
            if (entry.is_regular_file() && !writerImage && name != "ZEDavuzov.info")
                left.push_back(entry.path().string().substr(box.spoolDir().size()) + " " + std::to_string(entry.file_size()));
        }
        // The entries carry the path below the spool and the size, such as "/session/file 12",
        // because the tests print the list when it is not empty.
        return left;
    }
    // The sessions in the spool.
    std::vector<std::string> spoolSessions()
    {
        // Each folder directly in the spool is taken for a session; this tells whether the server
        // has dropped the session itself, not just its files.
        std::vector<std::string> sessions;
        for (const auto& entry : std::filesystem::directory_iterator(box.spoolDir()))
            if (entry.is_directory())
                sessions.push_back(entry.path().filename().string());
        return sessions;
    }
    // The counterpart of waitFor for what happens outside the page: the condition is C++ and looks
    // at the server or the spool. It is needed because the server tidies up in its own time after
    // the page has shown its outcome.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // One last look, so that a condition that came true during the final sleep still counts.
        return condition();
    }

    // Declared before browser and so destroyed after it: the browser goes first, while the sandbox
    // with its profile folder still exists.
    Sandbox box;
    std::string chromium;
    // Empty until startBrowser; the helpers below the start use it without asking.
    std::unique_ptr<PipeBrowser> browser;
    // The DevTools session of the tab opened last. openTab replaces it, and from then on the page
    // helpers talk to the new tab.
    std::string session;
    std::string targetId;
};

} // namespace

TEST_F(BurnPageTest, AFolderBurntFromThePageReadsBackByteForByte)
{
    // The time scale shortens the emulated writing to a hundredth of real time. It is set before
    // the server starts, like the settings.
    box.setEnv("VDRIVE_TIMESCALE", "0.01");
    startServer();
    // A folder as a person has one: nested, names with blanks, quotes, markup, percent signs and
    // letters beyond ASCII, and one file of 5 MB.
    std::string folder = box.path("pick/Holiday 2026");
    // The order matters: the second copy further down is compared with files[6], the 5 MB file.
    std::vector<std::pair<std::string, std::string>> files {
        { "readme.txt", "the photos of the summer\n" },
        { "a b & c.txt", "blanks and an ampersand\n" },
        { "it's \"quoted\" <i>.txt", "quotes and markup\n" },
        { "100% sure.txt", "a percent sign\n" },
        { "Grüße aus Köln.txt", "letters beyond ASCII\n" },
        { "deep/er/est/leaf.bin", bytesOfSize(70000, 1) },
        { "big/five MB.bin", bytesOfSize(5 * 1024 * 1024, 2) },
        { "empty.txt", "" },
        // Sent in pieces, the replies of the earlier ones still on their way.
        { "big/twenty MB.bin", bytesOfSize(20 * 1024 * 1024 + 12345, 8) },
    };
    for (const auto& [name, bytes] : files)
        writeBytes(folder + "/" + name, bytes);

    startBrowser();
    openPage(url("/burn.html"));
    EXPECT_EQ(js("document.getElementById('password').value"), "") << "the password field is never prefilled";
    signInAnonymously();
    // The folder itself is picked, not what is in it, so the paths on the page and on the disc
    // begin with "Holiday 2026/".
    pick("pick-folder", { folder });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === " + std::to_string(files.size())))
        << text("tree-box");
    // The tree with its folders and sizes, and the total against the writer's disc.
    EXPECT_EQ(js("document.querySelector('#tree li[data-path=\"Holiday 2026/big/five MB.bin\"] .size').textContent"), "5.0 MB");
    EXPECT_EQ(js("document.querySelector('#tree li[data-path=\"Holiday 2026/deep/er\"]').className"), "dir");
    // 5 MB and 20 MB with some 82 kB for the others make 25.08 MB, shown as 25 MB; the count is 9
    // and leaves the folders out.
    EXPECT_THAT(text("total"), HasSubstr(std::to_string(files.size()) + " files, 25 MB"));
    // The free space is matched as any number, since it depends on the disc; what counts is that
    // the total is set against it and found to fit.
    EXPECT_TRUE(std::regex_search(text("capacity"), std::regex("writer 1 \\(CD-R\\): 25 MB of [0-9]+ MB free .* fits"))) << text("capacity");
    js("document.getElementById('volume').value = 'HOLIDAY'");
    js("document.getElementById('manifest-on-disc').checked = true");

    ASSERT_EQ(burnAndWait(), "done") << text("result") << "\n" << box.log();
    EXPECT_EQ(text("result"), "Done: the disc is burnt.");
    EXPECT_EQ(js("document.getElementById('manifest-link').hidden"), "false") << "the disc's manifest is offered";
    // The page turns the bytes into hex and fromHex turns them back, so the umlauts in the names
    // are compared as bytes, without a text decoding on the way. The leading zero for values below
    // 16 is needed: without it a newline would be "a" instead of "0a", and all later pairs would
    // be shifted.
    std::string manifest = fromHex(jsAwait("fetch(document.getElementById('manifest-link').href).then(function (r) { return r.arrayBuffer(); })"
                                           ".then(function (b) { return Array.prototype.map.call(new Uint8Array(b), function (c) {"
                                           " return (c < 16 ? '0' : '') + c.toString(16); }).join(''); })"));

    // Every file on the disc as it was chosen, and the checksums the page put beside them.
    std::string sums = readBack("/SHA256SUMS");
    // The listing is made once, here, and GoogleTest adds it to any failure that follows in this
    // test. It shows the first disc even after the second one is inserted.
    SCOPED_TRACE("the disc holds: " + capture("isoinfo -R -l -i " + shellQuoted(discPath())));
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        // The image tool keeps UTF-8 names (the server finds that out at its reload).
        const std::string& stored = name;
        std::string onDisc = readBack("/Holiday 2026/" + stored);
        // The sizes are compared first because they say at once whether a file is missing or cut
        // short. The contents are compared inside EXPECT_TRUE, so that a difference does not print
        // megabytes of bytes into the test log.
        EXPECT_EQ(onDisc.size(), bytes.size());
        EXPECT_TRUE(onDisc == bytes) << "the file differs on the disc";
        // The lines have the form of sha256sum: digest, two blanks, path. The newline at the end
        // makes sure that the whole name matches and not just its beginning.
        EXPECT_THAT(manifest, HasSubstr(sha256Hex(bytes) + "  Holiday 2026/" + stored + "\n"));
        EXPECT_THAT(sums, HasSubstr(sha256Hex(bytes) + "  Holiday 2026/" + name + "\n"));
    }
    EXPECT_THAT(capture("isoinfo -d -i " + shellQuoted(discPath())), HasSubstr("Volume id: HOLIDAY"));
    EXPECT_TRUE(writerFree());

    // Another copy from the files the server still holds, onto a fresh blank disc.
    ASSERT_EQ(box.run({ "insert", "0", "CD-R" }, "", "vdrive").status, 0);
    click("again-button");
    ASSERT_TRUE(waitFor("document.getElementById('burn').dataset.outcome", 60000)) << text("progress-section");
    ASSERT_EQ(js("document.getElementById('burn').dataset.outcome"), "done") << text("result") << box.log();
    EXPECT_EQ(js("document.getElementById('burn').dataset.reused"), "yes") << "nothing was uploaded again";
    // Reading this file from the new disc shows that the copy holds real data and not just that
    // the page reported success.
    EXPECT_TRUE(readBack("/Holiday 2026/big/five MB.bin") == files[6].second);

    // The page closed, the server forgets the upload.
    ASSERT_FALSE(browser->call("Target.closeTarget", { { "targetId", targetId } }).is_null()) << browser->lastError();
    EXPECT_TRUE(waitUntil([&] { return spoolSessions().empty() && uploadsLeft().empty(); })) << ::testing::PrintToString(uploadsLeft());
}

TEST_F(BurnPageTest, AnAudioCDOfThreeTracksHoldsTheDecodedSamplesInTheChosenOrder)
{
    // The server needs the paths of the decoders for MP3 and Ogg; the test calls the same kinds of
    // tool further down to get the samples it expects.
    for (const char* tool : { "sox", "mpg123", "ogg123" })
        box.setConfig(std::string(tool) + "Path", std::string("/usr/bin/") + tool);
    box.setConfig("MP3decoding", "true");
    box.setConfig("oggDecoding", "true");
    box.setEnv("VDRIVE_TIMESCALE", "0.01");
    struct Source {
        const char* file;
        const char* synth;
    };
    // Each track has its own format and its own tone, so a swapped or repeated track shows up in
    // the comparison of the samples.
    const Source sources[] = { { "one.wav", "sine 440" }, { "two.mp3", "sine 660" }, { "three.ogg", "square 220" } };
    std::vector<std::string> paths;
    for (const Source& s : sources) {
        paths.push_back(box.path(std::string("tracks/") + s.file));
        std::filesystem::create_directories(box.path("tracks"));
        // 1.3 seconds at 44100 samples of 4 bytes make 229320 bytes: long enough to show as 0:01
        // on the page and to pass the check for more than one second below.
        ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + shellQuoted(paths.back()) + " synth 1.3 " + s.synth + " 2>/dev/null").c_str()), 0);
    }
    startServer();
    startBrowser();
    openPage(url("/burn.html"));
    signInAnonymously();
    // The radio button is clicked instead of having its checked property set, because setting the
    // property would not tell the page's event handlers.
    js("document.querySelector('input[name=mode][value=audio]').click()");
    pick("pick-files", paths);
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tracks li').length === 3")) << text("tree-box");
    // Each track with its playing time, once the browser has read it.
    ASSERT_TRUE(waitFor("Array.prototype.every.call(document.querySelectorAll('#tracks li .size'), function (s) { return s.textContent === '0:01'; })"))
        << text("tracks");
    // The Ogg track moved up to be the second.
    js("document.querySelectorAll('#tracks li')[2].querySelector('button').click()");
    EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#tracks li .name'), function (n) { return n.textContent; }).join(',')"),
        "one.wav,three.ogg,two.mp3");
    js("document.getElementById('cd-title').value = 'Three Tones'");
    js("document.getElementById('cd-performer').value = 'The Page'");

    ASSERT_EQ(burnAndWait(), "done") << text("result") << "\n" << box.log();
    // The title and the performer go onto the disc as CD-Text, which cdrecord writes when it is
    // given -text; the log shows the arguments of the command.
    EXPECT_THAT(box.log(), HasSubstr("\"-text\""));
    // In the chosen order, not the order of picking: the wave file, then the Ogg file at paths[2],
    // then the MP3 at paths[1]. The loop below pairs decoded[0] with track 1.
    const std::string decoded[] = {
        wavData(Sandbox::readPath(paths[0])),
        capture("ogg123 -q -d raw -f - " + shellQuoted(paths[2])),
        capture("mpg123 -q -r 44100 -s --stereo - < " + shellQuoted(paths[1])),
    };
    for (int track = 1; track <= 3; track++) {
        SCOPED_TRACE(track);
        char cdda[32];
        // Gives /0/track01.cdda for the first track: the folder of drive 0 and a track number of
        // two digits.
        std::snprintf(cdda, sizeof cdda, "/0/track%02d.cdda", track);
        const std::string& samples = decoded[track - 1];
        std::string written = Sandbox::readPath(box.vdriveDir() + std::string(cdda));
        // One second is 44100 * 4 = 176400 bytes. A decoder that failed and gave nothing would
        // otherwise match any track, since comparing zero bytes always succeeds.
        ASSERT_GT(samples.size(), 44100u * 4);
        ASSERT_GE(written.size(), samples.size());
        EXPECT_TRUE(written.compare(0, samples.size(), samples) == 0) << "the track holds the decoded samples";
        // An audio sector holds 2352 bytes, so 229320 bytes end in the middle of one: 97 full
        // sectors and 1176 bytes. What follows the samples has to be zero, that is silence, up to
        // the end of the track.
        EXPECT_EQ(written.find_first_not_of('\0', samples.size()), std::string::npos) << "only padding follows";
    }
}

TEST_F(BurnPageTest, CancelDuringTheUploadAndDuringTheWriteLeavesTheWriterFreeAndTheSpoolClean)
{
    // Emulated writing at half of real time: some seconds for the 10 MB file.
    box.setEnv("VDRIVE_TIMESCALE", "0.5");
    startServer();
    // Large enough for the upload to be still running when the test has seen the first bytes go
    // and clicks cancel.
    writeBytes(box.path("pick/large.bin"), bytesOfSize(300 * 1024 * 1024, 3));
    writeBytes(box.path("pick/ten.bin"), bytesOfSize(10 * 1024 * 1024, 4));
    startBrowser();
    openPage(url("/burn.html"));
    signInAnonymously();

    pick("pick-files", { box.path("pick/large.bin") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 1"));
    click("burn-button");
    // Before the upload starts there is no count in the dataset; the || 0 makes that a plain zero,
    // and the wait goes on until something has really been sent.
    ASSERT_TRUE(waitFor("Number(document.getElementById('upload-box').dataset.sent || 0) > 0", 20000)) << text("progress-section");
    click("cancel-button");
    ASSERT_TRUE(waitFor("document.getElementById('burn').dataset.outcome")) << text("progress-section");
    EXPECT_EQ(js("document.getElementById('burn').dataset.outcome"), "cancelled");
    EXPECT_EQ(text("result"), "Cancelled during the upload; nothing was burnt.");
    // Had all 300 MB been sent, the cancel would have come too late to test an upload that is cut
    // off.
    EXPECT_LT(std::stoll(js("document.getElementById('upload-box').dataset.sent")), 300LL * 1024 * 1024) << "it stopped during the upload";
    EXPECT_TRUE(waitUntil([&] { return uploadsLeft().empty(); })) << ::testing::PrintToString(uploadsLeft());
    EXPECT_TRUE(writerFree());

    // Clears the cancelled job from the page, so that the outcome read further down belongs to the
    // second one.
    click("new-button");
    pick("pick-files", { box.path("pick/ten.bin") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 1"));
    click("burn-button");
    // The stage alone could be set before the first data is on the disc. With a percentage above
    // zero the cancel falls in the middle of the writing, where a running burn has to be stopped.
    ASSERT_TRUE(waitFor("document.getElementById('job-state').dataset.stage === 'writing' && Number(document.getElementById('job-bar').dataset.percent || 0) > 0"))
        << text("progress-section") << box.log();
    EXPECT_THAT(text("job-state"), HasSubstr("Writing"));
    EXPECT_TRUE(waitFor("/drive buffer [0-9]+%/.test(document.getElementById('job-detail').innerText)", 5000)) << text("job-detail");
    click("cancel-button");
    ASSERT_TRUE(waitFor("document.getElementById('burn').dataset.outcome")) << text("progress-section");
    EXPECT_EQ(js("document.getElementById('burn').dataset.outcome"), "cancelled") << text("result");
    // After a cancelled write the writer may need a moment to come free, so its state is polled
    // here and not asked just once.
    EXPECT_TRUE(waitUntil([&] { return writerFree(); })) << "the writer is free again";
    EXPECT_TRUE(waitUntil([&] { return uploadsLeft().empty(); })) << ::testing::PrintToString(uploadsLeft());
    // A burn that succeeds is logged with " OK" at the end of its line. Neither of the two
    // cancelled jobs may have left such a line.
    EXPECT_THAT(box.readFile("log/sessions"), Not(HasSubstr(" OK\n")));
}

TEST_F(BurnPageTest, AWrongPasswordIsSaidInPlainWordsAndNothingOpens)
{
    startServer();
    // The password goes in twice on standard input, as typed and as repeated. The account has to
    // exist so that the refusal is about the password and not about the name.
    Sandbox::Result added = box.run({ "alice" }, "secret\nsecret\n", "VUDezizare");
    ASSERT_EQ(added.status, 0) << added.output;
    startBrowser();
    openPage(url("/burn.html"));
    js("document.getElementById('account').value = 'alice'");
    js("document.getElementById('password').value = 'wrong'");
    click("signin-button");
    ASSERT_TRUE(waitFor("document.getElementById('signin-state').classList.contains('problem')")) << text("signin-state");
    EXPECT_EQ(text("signin-state"), "The password is wrong. Type it again.");
    // The section for choosing files has to stay hidden: a refused sign-in must not lead on to the
    // next step.
    EXPECT_EQ(js("document.getElementById('choose-section').hidden"), "true");
    EXPECT_EQ(js("document.getElementById('password').value"), "") << "the password is not kept in the field";

    // The right one signs in.
    js("document.getElementById('password').value = 'secret'");
    click("signin-button");
    ASSERT_TRUE(waitFor("!document.getElementById('choose-section').hidden")) << text("signin-state");
    EXPECT_EQ(text("signin-state"), "Signed in as alice");
}

TEST_F(BurnPageTest, AFileTheSessionLimitRefusesShowsTheServersReasonAndNothingIsBurnt)
{
    // With a limit of 2 MB the text file of 5 bytes passes and the file of 3 MB does not.
    box.setConfig("maxMBytesPerSession", "2");
    startServer();
    writeBytes(box.path("pick/small.txt"), "fits\n");
    writeBytes(box.path("pick/three MB.bin"), bytesOfSize(3 * 1024 * 1024, 5));
    // A name the server cannot take in one command line: 15 levels of 127 two-byte letters.
    std::string deep = box.path("pick/deep");
    // Each level is 127 * 2 = 254 bytes, just within the 255 that Linux file systems allow for one
    // name. With the slash, 15 levels come to 3825 bytes, which leaves room for the sandbox's own
    // path below the limit of 4096.
    for (int level = 0; level < 15; level++) {
        deep += "/";
        for (int i = 0; i < 127; i++)
            deep += "\xC3\xBC";
    }
    writeBytes(deep + "/x", "x");
    startBrowser();
    openPage(url("/burn.html"));
    signInAnonymously();

    // The over-long name is refused before anything is sent.
    pick("pick-folder", { box.path("pick/deep") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.refused').length === 1")) << text("tree-box");
    EXPECT_THAT(text("refused"), HasSubstr("Some names cannot go on the disc"));
    EXPECT_THAT(js("document.querySelector('#tree li.refused .reason').textContent"), HasSubstr("too long for a command line"));
    // One refused name is enough to lock the button, so this selection cannot be burnt until it is
    // cleared.
    EXPECT_EQ(js("document.getElementById('burn-button').disabled"), "true");

    click("clear-button");
    pick("pick-files", { box.path("pick/small.txt"), box.path("pick/three MB.bin") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 2"));
    ASSERT_EQ(burnAndWait(), "failed") << text("result");
    EXPECT_EQ(text("result"), "The burn failed: three MB.bin: the files are larger than the server allows for one disc (session too big)");
    EXPECT_EQ(text("advice"), "Leave some files out, or choose a larger medium.");
    // The log names the setting and its value, which tells the operator of the server which limit
    // was met.
    EXPECT_THAT(box.log(), HasSubstr("maxMBytesPerSession (2)"));
    // The page's word is not enough here: the virtual drive itself is asked, and a disc without a
    // first track has not been written.
    EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, Not(HasSubstr("track 1")));
    EXPECT_TRUE(waitUntil([&] { return uploadsLeft().empty(); })) << ::testing::PrintToString(uploadsLeft());
    // The connection stays in step: the small file alone burns.
    click("new-button");
    pick("pick-files", { box.path("pick/small.txt") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 1"));
    EXPECT_EQ(burnAndWait(), "done") << text("result") << box.log();
}

TEST_F(BurnPageTest, AWebSocketFromAPageOfAnotherOriginIsRefused)
{
    startServer();
    startBrowser();
    // localhost and 127.0.0.1 are two origins to a browser: a page of one is another site to the other.
    openTab(url("/status.html", "http", "localhost"));
    // A new tab may still be at about:blank, which is complete as well but has another origin.
    // Checking the origin makes sure that the socket is opened from the localhost page.
    ASSERT_TRUE(waitFor("location.origin === " + quoted("http://localhost:" + std::to_string(box.port())) + " && document.readyState === 'complete'", 20000));
    // The first event decides, since later calls of resolve change nothing: a message from the
    // server means open, a close without any message means closed. The close that follows a
    // message therefore does not turn open into closed.
    const std::string attempt = "new Promise(function (resolve) { var ws = new WebSocket(%URL%);"
                                " ws.onmessage = function () { resolve('open'); ws.close(); };"
                                " ws.onclose = function (e) { resolve('closed'); }; })";
    auto tryFrom = [&](const std::string& target) {
        std::string outcome = jsAwait(std::regex_replace(attempt, std::regex("%URL%"), quoted(target)));
        // An empty outcome means that the script itself failed or ran out of time; the browser's
        // error then appears in the comparison.
        return outcome.empty() ? browser->lastError() : outcome;
    };
    EXPECT_EQ(tryFrom("ws://127.0.0.1:" + std::to_string(box.port()) + "/protocol"), "closed");
    // A socket can close for many reasons. The log line shows that this one was refused because of
    // its origin.
    EXPECT_TRUE(box.waitForLog("WebSocket from 127.0.0.1 refused: Origin <http://localhost:" + std::to_string(box.port()) + "> is not this server"))
        << box.log();
    // The page's own server answers it.
    EXPECT_EQ(tryFrom("ws://localhost:" + std::to_string(box.port()) + "/protocol"), "open") << box.log();
}

TEST_F(BurnPageTest, ThePageBurnsOverTLSWithTheCertificatesFingerprintAccepted)
{
    box.setEnv("VDRIVE_TIMESCALE", "0.01");
    startServer();
    writeBytes(box.path("pick/secret.txt"), "sent encrypted\n");
    // The browser accepts exactly the key of the certificate the port shows.
    std::string spki = capture("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(box.port()) + " < /dev/null 2>/dev/null"
        " | openssl x509 -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64 | tr -d '\\n'");
    // 32 bytes in base64 are 44 characters with the padding; the newline has been cut off.
    ASSERT_EQ(spki.size(), 44u) << spki;
    startBrowser({ "--ignore-certificate-errors-spki-list=" + spki });
    openPage(url("/burn.html", "https"));
    signInAnonymously();
    pick("pick-files", { box.path("pick/secret.txt") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 1"));
    // With verify on, the success message is a longer one, which the test expects below: it says
    // that every file matches.
    js("document.getElementById('verify').checked = true");
    ASSERT_EQ(burnAndWait(), "done") << text("result") << box.log();
    EXPECT_EQ(text("result"), "Done: the disc is burnt and every file matches.");
    EXPECT_EQ(readBack("/secret.txt"), "sent encrypted\n");
}

TEST_F(BurnPageTest, AJobKeptBurningWhenThePageClosesIsShownWhenItOpensAgain)
{
    // Slow enough for the job to be still writing after the tab has been closed and the page
    // opened again.
    box.setEnv("VDRIVE_TIMESCALE", "0.5");
    startServer();
    std::string data = bytesOfSize(6 * 1024 * 1024, 6);
    writeBytes(box.path("pick/keep.bin"), data);
    startBrowser();
    openPage(url("/burn.html"));
    signInAnonymously();
    pick("pick-files", { box.path("pick/keep.bin") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 1"));
    js("document.getElementById('keep-burning').checked = true");
    click("burn-button");
    ASSERT_TRUE(waitFor("document.getElementById('job-state').dataset.stage === 'writing'")) << text("progress-section") << box.log();
    // The number has to be read before the tab closes; the new page is then expected to name the
    // same job.
    std::string job = js("document.getElementById('burn').dataset.job");
    ASSERT_FALSE(job.empty());
    ASSERT_FALSE(browser->call("Target.closeTarget", { { "targetId", targetId } }).is_null()) << browser->lastError();

    // The new tab replaces session and targetId, so all further questions go to it. The test does
    // not sign in again before it looks for the earlier job.
    openPage(url("/burn.html"));
    ASSERT_TRUE(waitFor("document.getElementById('earlier-job') && document.getElementById('earlier-job').dataset.state === 'writing'"))
        << js("document.getElementById('burn').innerText");
    EXPECT_THAT(text("earlier-job"), HasSubstr("Your earlier job " + job + ": writing"));
    ASSERT_TRUE(waitFor("document.getElementById('earlier-job').dataset.state === 'ended'", 60000)) << text("earlier-job");
    // Here the " OK" that the cancel test forbids must be present: the closed page did not stop
    // the burn.
    EXPECT_THAT(box.readFile("log/sessions"), HasSubstr(" OK\n")) << "the burn went on to its end";
    EXPECT_TRUE(readBack("/keep.bin") == data);
}

TEST_F(BurnPageTest, AnImageDownloadedFromThePageBurnsBackInImageMode)
{
    box.setEnv("VDRIVE_TIMESCALE", "0.01");
    startServer();
    std::string data = bytesOfSize(300000, 7);
    writeBytes(box.path("pick/inside.bin"), data);
    startBrowser();
    openPage(url("/burn.html"));
    signInAnonymously();
    pick("pick-files", { box.path("pick/inside.bin") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 1"));
    // Takes the place of burn-button: the server makes the image from the same selection, but the
    // disc in the drive stays empty.
    click("image-button");
    ASSERT_TRUE(waitFor("document.getElementById('burn').dataset.outcome")) << text("progress-section");
    ASSERT_EQ(js("document.getElementById('burn').dataset.outcome"), "done") << text("result") << box.log();
    EXPECT_THAT(text("result"), HasSubstr("The image is ready."));
    EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, Not(HasSubstr("track 1"))) << "nothing was burnt";
    std::string image = fromHex(jsAwait("fetch(document.getElementById('image-link').href).then(function (r) { return r.arrayBuffer(); })"
                                        ".then(function (b) { return Array.prototype.map.call(new Uint8Array(b), function (c) {"
                                        " return (c < 16 ? '0' : '') + c.toString(16); }).join(''); })"));
    ASSERT_GT(image.size(), data.size());
    // An ISO 9660 image consists of sectors of 2048 bytes, so a remainder would mean a download
    // that was cut off or altered.
    ASSERT_EQ(image.size() % 2048, 0u);
    writeBytes(box.path("pick/image.iso"), image);
    // The image is checked as a file before it is burnt, so that a failure further down can be put
    // down to the burning and not to the download.
    EXPECT_TRUE(capture("isoinfo -R -i " + shellQuoted(box.path("pick/image.iso")) + " -x /inside.bin") == data);

    // The image as it came, burnt in image mode.
    click("new-button");
    js("document.querySelector('input[name=mode][value=image]').click()");
    pick("pick-files", { box.path("pick/image.iso") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 1"));
    ASSERT_EQ(burnAndWait(), "done") << text("result") << box.log();
    // The file is found in the root of the disc, so the image was written as the disc's own file
    // system. Burnt as an ordinary file, the disc would hold image.iso instead.
    EXPECT_TRUE(readBack("/inside.bin") == data);
}

TEST_F(BurnPageTest, OnAPhoneInGermanEveryControlIsLabelledAndNothingRunsOffTheScreen)
{
    startServer();
    writeBytes(box.path("pick/Ein ziemlich langer Dateiname für ein kleines Telefon mit schmalem Bildschirm.txt"), "klein\n");
    startBrowser({ "--lang=de-DE" });
    // An empty tab comes first so that language and screen size are in force before the page
    // loads. openPage would not do: it opens a new tab, without these overrides.
    openTab("about:blank");
    // The protocol wants a user agent along with the language, so the browser's own is asked for
    // and passed back unchanged.
    nlohmann::json version = browser->call("Browser.getVersion", nlohmann::json::object());
    ASSERT_FALSE(version.is_null()) << browser->lastError();
    ASSERT_FALSE(browser->call("Emulation.setUserAgentOverride", { { "userAgent", version["userAgent"] }, { "acceptLanguage", "de-DE,de" } }, session)
                     .is_null())
        << browser->lastError();
    // 360 by 740 are CSS pixels; at a scale factor of 2 the emulated screen has 720 by 1480 dots.
    ASSERT_FALSE(browser->call("Emulation.setDeviceMetricsOverride",
                           { { "width", 360 }, { "height", 740 }, { "deviceScaleFactor", 2 }, { "mobile", true } }, session)
                     .is_null())
        << browser->lastError();
    ASSERT_FALSE(browser->call("Page.navigate", { { "url", url("/burn.html") } }, session).is_null()) << browser->lastError();
    ASSERT_TRUE(waitFor("document.readyState === 'complete' && !!document.getElementById('burn') && !!window.BurnLines", 20000));
    EXPECT_EQ(text("signin-heading"), "Anmelden");
    EXPECT_EQ(js("document.title"), "ZEDavuzov - Eine Scheibe brennen");
    signInAnonymously();
    EXPECT_EQ(text("signin-state"), "Anonym angemeldet");
    pick("pick-files", { box.path("pick/Ein ziemlich langer Dateiname für ein kleines Telefon mit schmalem Bildschirm.txt") });
    ASSERT_TRUE(waitFor("document.querySelectorAll('#tree li.file').length === 1"));
    EXPECT_THAT(text("total"), HasSubstr("Gesamt: 1 Dateien"));
    EXPECT_EQ(text("burn-button"), "Brennen");

    // Every control a person can reach has a name a screen reader says, and the keyboard reaches it.
    std::string unlabelled = js("Array.prototype.filter.call(document.querySelectorAll('#burn input, #burn select, #burn button, #burn [role=button]'),"
                                " function (c) { var named = (c.labels && c.labels.length) || c.getAttribute('aria-label')"
                                " || c.getAttribute('aria-describedby') || (c.tagName === 'BUTTON' && c.textContent.trim());"
                                " return !named || c.tabIndex < 0; }).map(function (c) { return c.id || c.outerHTML; }).join(' ')");
    EXPECT_EQ(unlabelled, "");
    // Nothing wider than the screen.
    EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true")
        << js("document.documentElement.scrollWidth") << " > " << js("window.innerWidth");
}

// The page's script and the C++ client each have their own reading of the server's lines. The test
// feeds both the same input and compares the results field by field, so a change to one of them
// has to be made in the other as well.
TEST(BurnPageLinesTest, ThePageReadsTheJobLinesAsPlinthDoes)
{
    std::string chromium = findOnPath("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium not found on PATH; scripts/install-deps installs it";
    // The lines of real jobs: a burn through the queue to the end, a copy on two writers, the
    // medium refusals, an image download and the failures.
    const std::vector<std::string> transcript {
        "HINT job 7", "HINT rank 2", "HINT rank 0", "HINT writer reserved",
        "INFO Please insert a CD-R(W) and wait until it is ejected!", "INFO The writer No. 2 (PHILIPS DVD+-RW) waits.",
        "HINT CD detected", "HINT making image", "HINT KByte 2048", "HINT image ready", "HINT cdrecord started",
        "HINT percentDone 42", "HINT percentDone 99.5", "HINT Track 01: 3 of 10 MB written", "CDRECORD Track 01:    3 of   10 MB written (fifo 100%) [buf  97%]   4.0x.",
        "CDRECORD Fixating...", "MKISOFS  50.00% done, estimate finish", "HINT fixating", "HINT verifying", "DAZovudaz comparing",
        "W2 HINT percentDone 10", "W1 101 burn successful (copy 2)", "W2 401 reservation timeout", "300 cancelled",
        "900 medium not empty -> eject", "901 CD-R", "901 CD-R expected, DVD+RW found", "902 medium empty", "903 KEY123",
        "904 no user ID -> eject", "905 user ID \"abc\" not accepted -> eject", "701 sector 15", "702 placeholder a.bin 12",
        "INFO Please insert the master CD into the drive No.1 (LITE-ON)", "HINT blanking TOC", "HINT readcd started",
        "HINT growisofs started", "INFO something else", "HINT unknown", "401 No 48x DVD+R writer available!",
        "401 No DVD+R_DL writer available!", "401 Writer \"9 NONE\" not available!", "401 the disc is not empty", "401 empty session",
    };
    // No disc is inserted and nothing is burnt: the server is needed just to deliver the page with
    // its script.
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_TRUE(box.waitForLog("waiting for request...", 60000)) << box.log();
    std::string home = box.path("browser");
    std::vector<std::string> args { "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--user-data-dir=" + home + "/profile", "--remote-debugging-pipe", "about:blank" };
    if (::geteuid() == 0)
        args.insert(args.begin(), "--no-sandbox");
    PipeBrowser browser(chromium, args, home);
    ASSERT_TRUE(browser.started());
    nlohmann::json target = browser.call("Target.createTarget", { { "url", "http://127.0.0.1:" + std::to_string(box.port()) + "/burn.html" } });
    ASSERT_FALSE(target.is_null()) << browser.lastError();
    nlohmann::json attached = browser.call("Target.attachToTarget", { { "targetId", target["targetId"] }, { "flatten", true } });
    std::string session = attached["sessionId"].get<std::string>();
    std::string ready;
    // At least 10 seconds in all, 200 rounds with a pause of 50 ms; the loop ends early once the
    // script has defined BurnLines.
    for (int i = 0; i < 200 && ready != "true"; i++) {
        ready = browser.evaluate(session, "String(!!window.BurnLines)");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(ready, "true");

    // Indexed by the numeric value of JobEvent's kind, so the names must stand in the order of
    // that enumeration. A new kind needs its name at the same place here.
    static const char* const kinds[] = { "Ignored", "StageChange", "Percent", "TrackMegabytes", "ImageKilobytes", "DriveBuffer", "ToolLine",
        "CopyFinished", "CopyFailed", "MediumRejected", "MediumUserID", "Cancelled", "Sector", "Placeholder", "Info" };
    // All lines are read once without a medium and once for a DVD+R, because both readers take the
    // medium as an argument.
    for (const std::string& medium : { std::string(), std::string("DVD+R") }) {
        // The whole transcript goes to the page in one call and comes back as a JSON array. The
        // parser is told not to throw, so an error text from the browser fails the is_array check
        // below instead of ending the test with an exception.
        nlohmann::json page = nlohmann::json::parse(browser.evaluate(session, "JSON.stringify(" + nlohmann::json(transcript).dump()
                                                                              + ".map(function (l) { return BurnLines.interpretJobLine(l, 'writer 1', "
                                                                              + quoted(medium) + ", ''); }))"),
            nullptr, false);
        ASSERT_TRUE(page.is_array()) << browser.lastError();
        // Checked before the loop, which uses one index for both lists.
        ASSERT_EQ(page.size(), transcript.size());
        for (size_t i = 0; i < transcript.size(); i++) {
            SCOPED_TRACE(transcript[i] + " (medium " + medium + ")");
            JobEvent plinth = interpretJobLine(transcript[i], "writer 1", medium);
            const nlohmann::json& js = page[i];
            EXPECT_EQ(js["kind"], kinds[static_cast<int>(plinth.kind)]);
            EXPECT_EQ(js["stage"], stageName(plinth.stage));
            EXPECT_DOUBLE_EQ(js["percent"].get<double>(), plinth.percent);
            EXPECT_EQ(js["number"].get<long long>(), plinth.number);
            EXPECT_EQ(js["total"].get<long long>(), plinth.total);
            EXPECT_EQ(js["text"], plinth.text);
            EXPECT_EQ(js["writer"].get<int>(), plinth.writer);
            EXPECT_EQ(js["reservedWriter"].get<int>(), plinth.reservedWriter);
        }
    }
    // The failures of final replies in the same words.
    for (const char* message : { "reservation timeout", "session too big", "No 8x CD-RW writer available!", "Writer \"3 X\" not available!",
             "writing cancelled", "medium not empty", "an unknown reason" }) {
        SCOPED_TRACE(message);
        EXPECT_EQ(browser.evaluate(session, "BurnLines.explainFailure(" + quoted(message) + ", 'writer 1')"), explainFailure(message, "writer 1"));
    }
    // The command lines in the same bytes.
    for (const char* name : { "plain.txt", "a b.txt", "100%.txt", "Grüße – ü.txt", "tab\there", "emoji \xF0\x9F\x93\x80.txt", "it's \"q\".txt" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(browser.evaluate(session, "BurnLines.encodeArgument(" + quoted(name) + ")"), CommandLine::encodeArgument(name, 6).str());
    }
}
