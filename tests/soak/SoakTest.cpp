// The soak: 50 clients uploading and 4 burning on virtual writers for SOAK_SECONDS (default
// 300). Every uploaded file is compared with the spool's copy, every disc is read back with
// isoinfo; the status page must answer throughout; at the end the server's threads and
// descriptors are back where they were after a first round, and its memory has stopped
// growing. Not part of make test: make soak (SOAK_SECONDS=30 for the short version).

#include "JobLines.h"
#include "ProcStatus.h"
#include "Sandbox.h"
#include "TestFiles.h"

#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The spool's copy of an uploaded file, found by its unique name under any session's data track.
std::string spoolCopy(const Sandbox& box, const std::string& name)
{
    for (const auto& session : std::filesystem::directory_iterator(box.spoolDir())) {
        std::filesystem::path file = session.path() / "track001" / name;
        // With an error code, a session that lacks the track or the file is passed over instead of
        // throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(file, error))
            return Sandbox::readPath(file.string());
    }
    return "<missing>";
}

// Collects what goes wrong in the load threads, to be reported by the test's own thread once they
// are joined. Messages after the fiftieth are dropped, so a server that fails constantly does not
// flood the report.
struct Failures {
    std::mutex lock;
    std::vector<std::string> messages;
    void add(const std::string& message)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (messages.size() < 50)
            messages.push_back(message);
    }
};

} // namespace

TEST(Soak, UploadsAndBurnsForASetTime)
{
    const char* secondsText = std::getenv("SOAK_SECONDS");
    const int seconds = secondsText && *secondsText ? std::atoi(secondsText) : 300;
    if (std::system("which isoinfo >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "isoinfo is not installed (scripts/install-deps)";
    Sandbox box;
    box.setConfig("ejectOnReservation", "false");
    box.setConfig("ejectOnDone", "true");
    box.setConfig("imageOnTheFly", "true");
    box.setConfig("waitForCD", "30");
    box.setConfig("maxOpenConnections", "256");
    box.setConfig("maxConnectionsPerHost", "256");
    box.setConfig("maxOpenSessions", "64");
    // Every client of the soak comes from one address.
    box.setConfig("maxSessionsPerClient", "0");
    box.setConfig("maxJobsPerClient", "0");
    box.setConfig("maxWritersPerClient", "0");
    box.setConfig("logLevel", "3");
    box.setEnv("VDRIVE_TIMESCALE", "0.002");
    ASSERT_EQ(box.run({ "init", "cdrw", "cdrw", "cdrw", "cdrw" }, "", "vdrive").status, 0);
    for (int d = 0; d < 4; ++d)
        ASSERT_EQ(box.run({ "insert", std::to_string(d), "CD-R" }, "", "vdrive").status, 0);
    ASSERT_TRUE(box.start({}, 60000)) << box.output();

    Failures failures;
    std::atomic<long> uploads = 0, burns = 0, pages = 0;
    std::atomic<bool> stop = false;

    auto uploader = [&](int id, int rounds) {
        for (int round = 0; rounds < 0 ? !stop : round < rounds; ++round) {
            try {
                Sandbox::Client connection = box.connect();
                ProtocolClient& client = connection.protocol();
                client.open().requireOK();
                client.setProtocol(4).requireOK();
                client.command("newSession").requireOK();
                for (int k = 0; k < 3; ++k) {
                    std::string name = "u" + std::to_string(id) + "-" + std::to_string(round) + "-" + std::to_string(k) + ".bin";
                    std::string data = bytesOfSize(static_cast<size_t>(1000 + (id * 7919 + round * 104729 + k * 31) % 200000),
                        id * 1000 + round * 10 + k);
                    client.putFile(String(name), data, 0644, 1500000000).requireOK();
                    if (spoolCopy(box, name) != data)
                        failures.add(name + " differs in the spool");
                }
                client.command("quit");
                uploads++;
            } catch (const std::exception& e) {
                failures.add("uploader " + std::to_string(id) + ": " + e.what());
            } catch (const Exception& e) {
                failures.add("uploader " + std::to_string(id) + ": " + e.getMessage().str());
            }
        }
    };
    auto burner = [&](int id, int rounds) {
        for (int round = 0; rounds < 0 ? !stop : round < rounds; ++round) {
            try {
                Sandbox::Client connection = box.connect();
                ProtocolClient& client = connection.protocol();
                client.open().requireOK();
                client.setProtocol(4).requireOK();
                client.command("newSession").requireOK();
                std::string name = "b" + std::to_string(id) + "-" + std::to_string(round) + ".bin";
                std::string data = bytesOfSize(static_cast<size_t>(300000 + id * 1000 + round), 77 + id * 100 + round);
                client.putFile(String(name), data, 0644, 1500000000).requireOK();
                client.command("setRockRidge").requireOK();
                Reply burn = client.command("burnSession");
                if (!burn.ok) {
                    failures.add(name + ": " + burn.finalLine().str());
                    continue;
                }
                burns++;
                // The disc that holds it (its tray is open: no other burn takes the drive), read
                // back, then a blank one in its place.
                bool found = false;
                for (int d = 0; d < 4 && !found; ++d) {
                    std::string disc = box.vdriveDir() + "/" + std::to_string(d) + "/disc.img";
                    if (capture("isoinfo -i '" + disc + "' -R -x '/" + name + "' 2>/dev/null") == data) {
                        found = true;
                        for (int attempt = 0; attempt < 100; ++attempt) {
                            if (box.run({ "insert", std::to_string(d), "CD-R" }, "", "vdrive").status == 0)
                                break;
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        }
                    }
                }
                if (!found)
                    failures.add(name + " is on no disc as it was uploaded");
                client.command("quit");
            } catch (const std::exception& e) {
                failures.add("burner " + std::to_string(id) + ": " + e.what());
            } catch (const Exception& e) {
                failures.add("burner " + std::to_string(id) + ": " + e.getMessage().str());
            }
        }
    };
    auto watcher = [&] {
        while (!stop) {
            auto begin = std::chrono::steady_clock::now();
            Sandbox::Client web = box.connect();
            web.send("GET /status.html HTTP/1.0\r\n\r\n");
            std::string page = web.readAll(5000);
            if (page.rfind("HTTP/1.0 200", 0) != 0 || std::chrono::steady_clock::now() - begin > std::chrono::seconds(2))
                failures.add("the status page did not answer in time");
            pages++;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };

    // A first round warms the server up: its figures after it are the baseline.
    {
        std::vector<std::thread> first;
        for (int i = 0; i < 4; ++i)
            first.emplace_back(burner, 100 + i, 1);
        for (int i = 0; i < 50; ++i)
            first.emplace_back(uploader, 100 + i, 1);
        for (std::thread& t : first)
            t.join();
    }
    // The warm-up's connection threads linger a moment before they end: the baseline is taken
    // once they have (a few threads of the server's own are left), or after 10 s.
    for (int i = 0; i < 50 && procStatus(box.pid(), "Threads") > 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long threadsBefore = procStatus(box.pid(), "Threads");
    int descriptorsBefore = openDescriptors(box.pid());
    long rssBefore = procStatus(box.pid(), "VmRSS");

    std::vector<std::thread> threads;
    threads.emplace_back(watcher);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(burner, i, -1);
    for (int i = 0; i < 50; ++i)
        threads.emplace_back(uploader, i, -1);
    // Growth while the load runs: the allocator takes its arenas early, a leak keeps growing.
    // Each figure is the lowest of a window of samples, so that a burst of buffers in flight at
    // one moment is not taken for growth; a leak raises the lowest too.
    auto lowestOver = [&](std::chrono::milliseconds window) {
        long lowest = procStatus(box.pid(), "VmRSS");
        for (auto end = std::chrono::steady_clock::now() + window; std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            lowest = std::min(lowest, procStatus(box.pid(), "VmRSS"));
        }
        return lowest;
    };
    // The first half of the run fills the allocator's arenas at this load; the growth is
    // measured over the second.
    const std::chrono::milliseconds sixth = std::chrono::milliseconds(seconds * 1000 / 6);
    std::this_thread::sleep_for(3 * sixth);
    long rssEarly = lowestOver(sixth);
    std::this_thread::sleep_for(sixth);
    long rssLate = lowestOver(sixth);
    stop = true;
    for (std::thread& t : threads)
        t.join();

    // Connections end in their own threads: give them a moment.
    long threadsAfter = 0;
    int descriptorsAfter = 0;
    for (int i = 0; i < 50; ++i) {
        threadsAfter = procStatus(box.pid(), "Threads");
        descriptorsAfter = openDescriptors(box.pid());
        if (threadsAfter <= threadsBefore && descriptorsAfter <= descriptorsBefore)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    long rssAfter = procStatus(box.pid(), "VmRSS");
    printf("soak: %d s, %ld uploads of 3 files, %ld burns, %ld status pages; threads %ld -> %ld, descriptors %d -> %d, "
           "RSS %ld -> %ld (under load %ld -> %ld) KB\n",
        seconds, uploads.load(), burns.load(), pages.load(), threadsBefore, threadsAfter, descriptorsBefore, descriptorsAfter, rssBefore,
        rssAfter, rssEarly, rssLate);
    for (const std::string& message : failures.messages)
        ADD_FAILURE() << message;
    EXPECT_GT(uploads.load(), 50);
    EXPECT_GT(burns.load(), 4);
    EXPECT_LE(threadsAfter, threadsBefore);
    EXPECT_LE(descriptorsAfter, descriptorsBefore);
    // The first round at full load leaves the allocator's arenas of some fifty busy threads, the
    // page cache and the pipes' buffers behind (about 40 MB here); a leak shows as growth under
    // the same load, checked below.
    EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "KB grown";
    EXPECT_LT(rssLate - rssEarly, 8 * 1024) << "KB grown under the same load";
    EXPECT_TRUE(box.isRunning());
}
