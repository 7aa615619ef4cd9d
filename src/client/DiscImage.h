#pragma once
// What a file offered as a disc image holds, read from the volume descriptors at its 16th
// sector: an ISO 9660 volume, a UDF one, or neither (a WAV, a tarball, a truncated download),
// so that plinth burn-image refuses to write the wrong file onto a disc.

enum class ImageFormat { None, Iso9660, Udf };

namespace DiscImage {

// The format of the image open on fd, read with pread (the file offset is left alone). A file
// too short to hold the descriptors, or one that cannot be read, is None.
ImageFormat identify(int fd);

} // namespace DiscImage
