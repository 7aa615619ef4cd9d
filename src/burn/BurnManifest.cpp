/*
 * Writes the checksum list of a directory session, once for the disc and once for the log
 * directory. prepareDiscFile runs before the image is built, since the directory it returns
 * becomes part of the disc, while finish belongs after a successful burn. A failure to write the
 * list stops the burn in the first case and is merely logged in the second.
 */
#include "burn/BurnManifest.h"

#include "burn/BurnSettings.h"
#include "burn/JobContext.h"
#include "core/Exception.h"
#include "core/File.h"
#include "log/Log.h"
#include "store/Manifest.h"

#include <cerrno>
#include <sys/stat.h>

String BurnManifest::prepareDiscFile(const BurnSettings& settings, const BurnSource& source)
{
    if (!settings.manifestOnDisc || !source.isDirectory || source.manifest.empty())
        return String();
    struct stat st;
    // lstat doesn't follow links, so even a dangling symbolic link of that name counts as the
    // session's own file.
    if (::lstat((source.topEntry + "/" + discFileName).c_str(), &st) == 0) {
        logMessage(3, "BurnManifest: the session has a SHA256SUMS of its own");
        return String();
    }
    // Beside the tracks, in the session's own directory: it goes when the session goes.
    String dir = source.sessionDir + "/ZEDavuzov.disc";
    // EEXIST is accepted because an earlier burn of the same session may have left the directory;
    // its file is then written anew.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Exception("cannot write SHA256SUMS");
    writeFileAtomically(dir + "/" + discFileName, Manifest::text(source.manifest.entries()).view(), 0644);
    return dir;
}

// Local date and job number: job 12 on 1 May 2024 gives "20240501-12".
String BurnManifest::keptName(time_t burnStart, int job)
{
    struct tm local;
    localtime_r(&burnStart, &local);
    char date[16];
    strftime(date, sizeof date, "%Y%m%d", &local);
    return String(date) + "-" + String::valueOf(job);
}

void BurnManifest::finish(JobContext& context, const BurnSettings& settings, const BurnSource& source, time_t burnStart, int job)
{
    if (!source.isDirectory)
        return;
    String text = Manifest::text(source.manifest.entries());
    try {
        String dir = File(settings.logDir).getPath() + "/manifests";
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw Exception("cannot create " + dir);
        String base = dir + "/" + keptName(burnStart, job);
        String path = base + ".sha256";
        // The suffix starts at 2: when "20240501-12.sha256" exists, "20240501-12-2.sha256" is
        // tried next, so an earlier list is kept.
        for (int n = 2; File(path).exists(); ++n)
            path = base + "-" + String::valueOf(n) + ".sha256";
        writeFileAtomically(path, text.view(), 0644);
        logMessage(3, "BurnManifest: " + path);
    } catch (const Exception& e) {
        logMessage(1, "BurnManifest: " + e.getMessage());
    }
    // Reached even when the copy could not be kept: the INFO lines come from the session's
    // entries, not from the file.
    if (!context.options().sendManifest)
        return;
    for (const ManifestEntry& entry : source.manifest.entries())
        context.sendMessage("INFO", String("manifest ") + entry.sha256 + " " + Manifest::escapedPath(entry.path));
}
