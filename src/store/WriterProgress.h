#pragma once
// What one writer is doing and how far it got, as one value. The burn steps publish it whole
// under the writer's lock and the status readers take it as one copy, so that no page shows the
// figures of two different tool lines side by side.

#include "core/String.h"

#include <ctime>

// What a writer is doing; the status texts are indexed in this order.
enum class Activity : int { free, reserved, blanking, makingImage, writing, fixating, verifying, reading };

// The tray as a medium check or a tray helper last saw it.
enum class Tray : int { unknown, closed, open };

struct WriterProgress {
    Activity activity = Activity::free;
    int percentDone = 0;
    int fifo = 100; // the writing program's fifo while writing
    int mbWritten = 0; // of the track being written, as the writing program reports it
    int mbTotal = 0;
    String mediumType;
    Tray tray = Tray::unknown;
    time_t reservationTime = 0;
    time_t deadline = 0; // of the reservation, pushed on while the job waits for a medium
    time_t jobStart = 0;
    long long totalExtents = 0; // of the image, as mkisofs or the medium reports it
    long long kbWritten = 0; // of the image being made
    long long bytesWritten = 0; // to media by this writer since the server started
    // The holder, recorded at reservation.
    String peerAddress;
    String clientHost;
    String userId;

    bool isBusy() const { return activity != Activity::free; }
    // Blanking, making an image, writing, fixating, verifying or reading: the percentage means
    // something.
    bool isWorking() const { return activity >= Activity::blanking; }
    // Writing or fixating: the megabyte figures of the track mean something.
    bool isWriting() const { return activity == Activity::writing || activity == Activity::fixating; }
    // Writing with the fifo at 99 % or less: the drive's buffer is refilling.
    bool isRefilling() const { return activity == Activity::writing && fifo <= 99; }
};

// The activity as the status texts and the writer listings name it ("creating image").
inline const char* activityText(Activity activity)
{
    static const char* const texts[] = { "free", "reserved", "blanking", "creating image", "writing", "fixating", "verifying", "reading" };
    return texts[static_cast<int>(activity)];
}
