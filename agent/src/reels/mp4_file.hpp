#pragma once
// Whether an MP4 file is whole: the cheap look at its top-level boxes that
// tells a finished render from one cut short (no movie header, a box running
// past the end of the file), without decoding anything.
#include <string>

namespace vantorel::reels {

// True for a regular file (links are not followed) whose top-level boxes
// start with "ftyp", tile the file exactly and include "moov". Reads only
// the box headers; never blocks on a special file.
bool is_complete_mp4(const std::string& path);

}  // namespace vantorel::reels
