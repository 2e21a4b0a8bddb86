#pragma once
// The ASS (v4.00+) script of a reel's burnt-in subtitles: a main style, a
// style for the other speakers, an optional box behind the main lines, lines
// of a few words, and a karaoke mode in which each word of a line has its own
// event with the spoken word in the highlight colour.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reels/reel_data.hpp"

namespace vantorel::reels {

// `words` are in output time, in reading order; `speakers` in stored order.
std::string build_reel_ass(const std::vector<AlignedWord>& words, const SubtitleStyle& style, std::uint32_t width,
                           std::uint32_t height, const std::vector<SpeakerConfig>& speakers);

// Appends the karaoke events of one line.
void format_ass_dialogue(std::string& out, const std::vector<AlignedWord>& line, std::string_view primary,
                         std::string_view highlight);

// A word's text as the script's text: braces escaped so they open no
// override block, a backslash kept from starting an escape, a line feed (or
// CR, CR LF) a line break "\N" of the same event, other control characters
// dropped. Nothing in it can restyle, move or add an event.
std::string escape_ass_text(std::string_view text);

// "#RRGGBB" → "&H00BBGGRR&"; anything else is white ("&H00FFFFFF&").
std::string ass_color(std::string_view colour);

// The box colour: "&H{alpha}BBGGRR&" with the alpha from the opacity, or
// "&H80000000&" for a colour that is not #RRGGBB.
std::string ass_box_color(std::string_view colour, double opacity);

// "H:MM:SS.cc" (hours unpadded; negative and not-a-number give 0).
std::string format_ass_time(double seconds);

}  // namespace vantorel::reels
