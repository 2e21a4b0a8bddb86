#pragma once
// The duration a finished clip file declares in its own header, read without
// starting a program: the Segment Info of Matroska/WebM and the movie header
// of MP4/MOV, the figures ffprobe reports as the format's duration.
#include <optional>
#include <string>

namespace vantorel {

// Seconds; none for another container, a file without the figure, or a
// damaged or truncated header.
std::optional<double> container_duration(const std::string& path);

}  // namespace vantorel
