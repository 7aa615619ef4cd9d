/*
 * Turns one line of tool output into a record of what it reports, keeping no state between calls.
 * Lines that end the run return early, while the later checks add up, so one line may fill several
 * fields. Number lines are left to the mkisofs parser, whose result is copied in. The percentage
 * helpers work on such figures, and the baseline between calls belongs to the caller.
 */
#include "process/GrowisofsOutput.h"

#include "process/MkisofsOutput.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool contains(const String& text, const char* part, int from = 0)
{
    return text.indexOf(std::string_view(part), from) >= 0;
}

// A product of a number the tool printed: past the range of long long it stays at the limit
// instead of overflowing (a broken or hostile tool can print any number).
long long clampedProduct(long long value, long long factor)
{
    long long product;
    // Zero never overflows, so comparing the two signs is enough to pick the limit.
    if (__builtin_mul_overflow(value, factor, &product))
        return (value < 0) != (factor < 0) ? LLONG_MIN : LLONG_MAX;
    return product;
}

} // namespace

GrowisofsLine parseGrowisofsLine(const String& line)
{
    GrowisofsLine result;
    const char* text = line.c_str();
    if (line.startsWith(":-( unable to open64(")) {
        result.unableToOpen = true;
        return result;
    }
    // Tested before the prefixes are stripped, so an aborting line is kept whole in failure and
    // sets no errorText.
    if (line.startsWith(":-(") && contains(line, "aborting...", 1)) {
        result.failure = line;
        return result;
    }
    if (line.startsWith(":-( ") || line.startsWith(":-[ "))
        result.errorText = line.substring(4);
    else if (line.startsWith("FATAL: "))
        result.errorText = line.substring(7);
    if (contains(line, "you most likely want to use -Z option")) {
        result.failure = line;
        return result;
    }
    result.reloadingTray = contains(line, "reloading tray");
    result.fixating = contains(line, "writing lead-out") || contains(line, "closing session");
    int c = line.indexOf(std::string_view(" -C "));
    if (c >= 0) {
        long long start = 0, next = 0;
        if (sscanf(text + c, " -C %lld,%lld", &start, &next) == 2)
            result.sessionOffsets = std::make_pair(start, next);
    }
    long long done = 0, total = 0;
    // Matches only at the start of the line. For "1024/4096" the mkisofs parser below adds
    // nothing, because a slash after the number fits none of its cases.
    if (sscanf(text, "%lld/%lld", &done, &total) == 2 && total > 0)
        result.bytes = std::make_pair(done, total);

    // growisofs passes on what its mkisofs prints.
    MkisofsLine mkisofs = parseMkisofsLine(line);
    switch (mkisofs.kind) {
    case MkisofsLine::extentsWritten:
        result.extentsWritten = mkisofs.printed;
        result.kilobytes = mkisofs.number;
        break;
    case MkisofsLine::kilobytes:
        result.kilobytes = mkisofs.number;
        break;
    case MkisofsLine::percent:
        result.mkisofsPercent = mkisofs.percentDone;
        break;
    case MkisofsLine::totalExtents:
    case MkisofsLine::none:
        break;
    }
    return result;
}

long long growisofsPercent(long long done, long long total)
{
    if (total <= 0)
        return 0;
    // Below 1024 the kilobyte total would be 0 and the division below would fail; 512 of 1000
    // gives 51 here.
    if (total / 1024 == 0)
        return clampedProduct(done, 100) / total;
    // Dividing first keeps the product in range but drops partial kilobytes: 1535 of 2048 gives 1
    // * 100 / 2 = 50.
    return ((done / 1024) * 100) / (total / 1024);
}

double mkisofsPercent(double value, double& baseline)
{
    if (baseline < 0)
        baseline = value;
    // With a baseline of 20, a value of 60 becomes 40 * 100 / 80 = 50. A baseline of 100 or more
    // would make the divisor zero or negative, so the value is then returned as it is.
    if (baseline < 100)
        return (value - baseline) * 100 / (100 - baseline);
    return value;
}

std::optional<double> formatPercent(const String& line)
{
    double percent = 0;
    if (sscanf(line.c_str(), "* formatting %lf", &percent) != 1)
        return std::nullopt;
    return percent;
}
