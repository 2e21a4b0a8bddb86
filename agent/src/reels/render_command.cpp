/*
 * Turns a stored reel and the measured facts of its clip into one ffmpeg command, then starts that
 * command. Probing comes first, since the picture size, frame rate and duration it yields feed
 * every later calculation. The plan is computed without touching the disk: trims and cuts become
 * kept segments, crop fractions become pixels, words move from clip time to output time, and all
 * of it is written into a filter graph and an argument list. Starting the render writes the
 * subtitle script that the graph names, spawns the process and hands it back still running
 * together with its plan.
 */
#include "reels/render_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <string.h>
#include <nlohmann/json.hpp>

#include "clip/media.hpp"
#include "common/text.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/program_failure.hpp"
#include "infra/unicode.hpp"
#include "reels/ass.hpp"

namespace vantorel::reels {

namespace {

// Converts to a whole pixel count by dropping the fraction. The negated test also catches NaN,
// which becomes 0 like any negative number, and values too large for 32 bits are held at the
// maximum, because casting an out-of-range double is undefined behaviour.
std::uint32_t px(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Clears the lowest bit, so 607 becomes 606 and 1 becomes 0. Encoders working with 4:2:0 colour
// need even picture sides.
std::uint32_t even(std::uint32_t v) { return v & ~1u; }

struct Rect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// Scales fractions of the source picture to pixels. The sides are rounded down to even numbers but
// the corner is not: a width of 0.25 on a 1918 pixel source gives 479.5, then 479, then 478.
Rect pixel_rect(double x, double y, double w, double h, std::uint32_t sw, std::uint32_t sh) {
  return Rect{px(x * sw), px(y * sh), even(px(w * sw)), even(px(h * sh))};
}

// The crop filter takes the size before the corner, the reverse of the field order in Rect.
std::string crop(const Rect& r) { return fmt::format("crop={}:{}:{}:{}", r.w, r.h, r.x, r.y); }

// The shortest decimal text that reads back to the number (3 for 3.0).
std::string shortest(double v) { return fmt::format("{}", v); }

// Moves words into the time of a single kept segment. A word needs just to overlap the segment, so
// one already being spoken at the start survives, unlike in remap_words_to_segments. For a segment
// 10 to 20, a word at 9.5 to 10.4 becomes 0 to 0.4, and one that ends at 10 exactly is left out.
std::vector<AlignedWord> shift_words(const std::vector<AlignedWord>& words, const Span& seg) {
  std::vector<AlignedWord> out;
  for (const auto& w : words) {
    if (!(w.end > seg.start && w.start < seg.end)) continue;
    AlignedWord n = w;
    n.start = std::max(w.start - seg.start, 0.0);
    n.end = std::min(w.end - seg.start, seg.end - seg.start);
    out.push_back(std::move(n));
  }
  return out;
}

// The command as it would be typed: every argument in double quotes.
std::string debug_command(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back('"');
    for (char c : argv[i]) {
      // Escaping quotes and backslashes keeps the argument borders readable in the log. The
      // process itself is started from the argument list, not from this text.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// "N/D" with both parts positive decimal integers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_frame_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto num = text::parse_decimal<std::uint64_t>(text.substr(0, slash));
  auto den = text::parse_decimal<std::uint64_t>(text.substr(slash + 1));
  // A zero on either side is refused, so the "0/0" that ffprobe prints for an unknown rate counts
  // as no rate and parse_clip_media moves on to the next key.
  if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
  return std::pair{*num, *den};
}

bool valid_frame_rate(std::string_view text) { return read_frame_rate(text).has_value(); }

// Reads a picture side as a whole number from 1 to 65536. Negative numbers, fractions and numbers
// stored as text give nothing, and the upper bound makes the narrowing to 32 bits lossless.
std::optional<std::uint32_t> json_dimension(const nlohmann::json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  if (v == 0 || v > 65536) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A missing key and a value that is not text both read as the empty string, which the frame rate
// and duration readers reject, so callers need no separate check.
std::string json_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string render_failure_text(ExitStatus status, std::string_view err) {
  std::string why = program_failure_reason(status, err);
  return reports_disk_full(err) ? "the disk is full: " + why : why;
}

// Parsing runs with exceptions off, so broken JSON arrives as a discarded value and becomes an
// ordinary failure. The size, a frame rate and a duration must all be found; no partly filled
// result is returned.
Result<ClipMedia> parse_clip_media(std::string_view out) {
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("ffprobe gave no readable answer for the clip");
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array() || streams->empty() || !streams->front().is_object())
    return fail("the clip has no video stream");
  const auto& v = streams->front();
  ClipMedia m;
  auto w = json_dimension(v, "width");
  auto h = json_dimension(v, "height");
  if (!w || !h) return fail("ffprobe gave no picture size for the clip");
  m.width = *w;
  m.height = *h;
  // The average rate is tried first, and the first readable one wins.
  for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
    std::string r = json_text(v, key);
    if (valid_frame_rate(r)) {
      m.frame_rate = std::move(r);
      break;
    }
  }
  if (m.frame_rate.empty()) return fail("ffprobe gave no frame rate for the clip");
  std::optional<double> duration;
  if (auto format = doc.find("format"); format != doc.end() && format->is_object())
    duration = parse_seconds(json_text(*format, "duration"));
  // The stream's own duration is consulted when the container's does not parse, as with "N/A". The
  // finiteness test is needed because from_chars also accepts "inf" and "nan".
  if (!duration) duration = parse_seconds(json_text(v, "duration"));
  if (!duration || !std::isfinite(*duration) || *duration <= 0) return fail("ffprobe gave no duration for the clip");
  m.duration = *duration;
  return m;
}

// The requested entries are the ones parse_clip_media reads, so a new field has to be added in
// both places. Selecting v:0 is what lets the parser look at the front of the stream list alone.
awaitable<Result<ClipMedia>> probe_clip_media(const std::string& clip_path) {
  std::vector<std::string> argv = {ffprobe_path(),
                                   "-v",
                                   "error",
                                   "-select_streams",
                                   "v:0",
                                   "-show_entries",
                                   "stream=width,height,avg_frame_rate,r_frame_rate,duration:format=duration",
                                   "-of",
                                   "json",
                                   clip_path};
  auto run = co_await run_media_tool(std::move(argv), true, true, kProbeLimit);
  if (!run) co_return fail("failed to run ffprobe: " + run.error().message);
  if (run->status != 0) co_return fail("ffprobe failed: " + render_failure_text(run->status, run->err));
  co_return parse_clip_media(run->out);
}

// from_chars does not accept a leading plus, so one is removed first. The whole text must be
// consumed: "12.5" reads, "12.5s" does not.
std::optional<double> parse_seconds(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// The named resolution is the longer side, and the shorter is nine sixteenths of it in integer
// arithmetic, rounded down to even. For 1080 that is 607, then 606, giving 606x1080 in portrait
// and 1080x606 in landscape; 720 gives 404.
OutputSize output_size(std::string_view aspect_ratio, std::string_view resolution) {
  const std::uint32_t base = resolution == "720" ? 720 : resolution == "1440" ? 1440 : 1080;
  const std::uint32_t narrow = (base * 9 / 16) & ~1u;
  if (aspect_ratio == "9:16") return {narrow, base};
  if (aspect_ratio == "1:1") return {base, base};
  return {base, narrow};
}

// Sweeps a cursor over the cuts in order of start, keeping the gap before each one. With a trim of
// 0 to 30 and cuts 5 to 10 and 8 to 12, the result is 0 to 5 and 12 to 30: the second cut starts
// behind the cursor, so it adds no gap and just pushes the cursor to 12. A trim that ends before
// it starts leaves an empty list.
std::vector<Span> kept_segments(std::optional<double> trim_start, std::optional<double> trim_end,
                                std::vector<Span> cuts, double clip_duration) {
  const double t0 = trim_start.value_or(0.0);
  const double t1 = trim_end.value_or(std::numeric_limits<double>::max());
  std::vector<Span> kept;
  if (cuts.empty()) {
    kept.push_back({t0, t1});
  } else {
    std::stable_sort(cuts.begin(), cuts.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    double cursor = t0;
    for (const auto& c : cuts) {
      const double s = std::max(t0, std::min(c.start, t1));
      if (s > cursor) kept.push_back({cursor, s});
      cursor = std::max(cursor, std::min(t1, c.end));
    }
    if (t1 > cursor) kept.push_back({cursor, t1});
  }
  // An absent trim end stands as the largest double until here, so the ends must be limited before
  // the empty spans are erased. A span that begins beyond the clip's end is turned inside out by
  // the limit and then removed.
  for (auto& k : kept) k.end = std::min(k.end, clip_duration);
  std::erase_if(kept, [](const Span& k) { return !(k.end > k.start); });
  return kept;
}

std::vector<AlignedWord> remap_words_to_segments(const std::vector<AlignedWord>& words,
                                                 const std::vector<Span>& segments) {
  std::vector<AlignedWord> out;
  for (const auto& w : words) {
    // The offset is the output time at which the current segment begins, the summed length of
    // those before it. With segments 0 to 5 and 12 to 30, a word at 13 to 13.5 lands at 6 to 6.5.
    double offset = 0;
    for (const auto& s : segments) {
      // The segment's end is exclusive, so a word starting exactly where a cut begins is dropped.
      // A word that runs into a cut is shortened to the segment's end.
      if (s.start <= w.start && w.start < s.end) {
        AlignedWord n = w;
        n.start = offset + (w.start - s.start);
        n.end = offset + std::min(w.end - s.start, s.end - s.start);
        out.push_back(std::move(n));
        break;
      }
      offset += s.end - s.start;
    }
  }
  return out;
}

// The codec equals the name for each listed encoder and is libx264 for the rest, which
// choose_encoder relies on to resolve an override. Each family has its own quality option, so the
// numbers are not interchangeable between rows. The software encoders are limited to four threads.
std::pair<std::string, std::vector<std::string>> reel_encoder_args(std::string_view name) {
  using V = std::vector<std::string>;
  if (name == "h264_nvenc") return {"h264_nvenc", V{"-cq", "23", "-preset", "p4"}};
  if (name == "hevc_nvenc") return {"hevc_nvenc", V{"-cq", "23", "-preset", "p4"}};
  if (name == "av1_nvenc") return {"av1_nvenc", V{"-cq", "28", "-preset", "p4"}};
  if (name == "h264_amf") return {"h264_amf", V{"-qp", "23", "-quality", "balanced"}};
  if (name == "hevc_amf") return {"hevc_amf", V{"-qp", "26", "-quality", "balanced"}};
  if (name == "av1_amf") return {"av1_amf", V{"-qp", "28", "-quality", "balanced"}};
  if (name == "h264_vaapi") return {"h264_vaapi", V{"-qp", "23"}};
  if (name == "hevc_vaapi") return {"hevc_vaapi", V{"-qp", "26"}};
  if (name == "av1_vaapi") return {"av1_vaapi", V{"-qp", "28"}};
  if (name == "libx265") return {"libx265", V{"-crf", "26", "-preset", "medium", "-threads", "4"}};
  if (name == "libsvtav1") return {"libsvtav1", V{"-crf", "30", "-preset", "6", "-threads", "4"}};
  return {"libx264", V{"-crf", "23", "-preset", "fast", "-threads", "4"}};
}

bool is_hardware_encoder(std::string_view codec) {
  return codec.ends_with("_nvenc") || codec.ends_with("_amf") || codec.ends_with("_vaapi");
}

// An override is not checked against the available list, and is compared with the disabled set by
// the codec it resolves to. A disabled override goes straight to libx264, without trying another
// hardware encoder.
std::string choose_encoder(const std::vector<std::string>& available, const std::optional<std::string>& override,
                           const std::set<std::string>& disabled) {
  if (override && !override->empty() && *override != "auto") {
    std::string codec = reel_encoder_args(*override).first;
    return disabled.contains(codec) ? std::string("libx264") : *override;
  }
  // The preference follows this fixed order, not the order of the available list. HEVC and AV1
  // encoders are used through an override alone.
  for (std::string_view name : {"h264_nvenc", "h264_amf", "h264_vaapi"}) {
    std::string n(name);
    if (std::find(available.begin(), available.end(), n) != available.end() && !disabled.contains(n)) return n;
  }
  return "libx264";
}

// Escapes for the option parser first and the graph parser second, because ffmpeg undoes them in
// the opposite order. A colon ends up behind two backslashes, a single quote behind three, and a
// comma behind one.
std::string escape_filter_value(std::string_view text) {
  // Two parsers read the value: the option parser (which splits at ':') and,
  // before it, the graph parser (which splits at '[', ']', ',' and ';'); both
  // take a backslash as "the next character is literal".
  std::string option;
  for (char c : text) {
    if (c == '\\' || c == '\'' || c == ':' || c == ' ') option.push_back('\\');
    option.push_back(c);
  }
  std::string graph;
  for (char c : option) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph.push_back('\\');
    graph.push_back(c);
  }
  return graph;
}

// Two minutes plus thirty seconds for each second of output: a 60 second reel gets 1920 seconds.
// The clamp to one day keeps the conversion to an integer in range, and a non-finite length counts
// as zero.
std::chrono::milliseconds render_time_limit(double output_seconds) {
  const double seconds = 120.0 + 30.0 * std::clamp(std::isfinite(output_seconds) ? output_seconds : 0.0, 0.0, 86400.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

Result<RenderPlan> build_render_plan(const RenderInputs& in, const std::string& encoder_name) {
  const model::SocialReel& reel = in.reel;
  RenderPlan plan;
  const double clip_duration = in.media.duration;
  plan.clip_duration = clip_duration;
  // Every generated picture runs at the clip's rate: a colour source at its
  // default rate beside the clip's frames leaves the stacked output without
  // a rate of its own.
  const std::string& rate = in.media.frame_rate;
  // The rate text is pasted into the graph below, so it is checked even though parse_clip_media
  // already accepts no other form.
  if (!valid_frame_rate(rate)) return fail("the clip's frame rate is unknown");

  // Style, with the secondary anchor of the reel's own columns.
  SubtitleStyle style = reel_subtitle_style(reel.subtitle_style_json);
  style.sub2_x = reel.sub2_x;
  style.sub2_y = reel.sub2_y;

  // The output size and the source size.
  const OutputSize size = output_size(reel.aspect_ratio, reel.output_resolution);
  const std::uint32_t W = size.width, H = size.height;
  const std::uint32_t SW = in.media.width, SH = in.media.height;
  const Rect main_crop = pixel_rect(reel.crop_x, reel.crop_y, reel.crop_w, reel.crop_h, SW, SH);
  // Absent bottom crop values stand for the whole picture.
  const Rect cam_crop = pixel_rect(reel.bottom_crop_x.value_or(0.0), reel.bottom_crop_y.value_or(0.0),
                                   reel.bottom_crop_w.value_or(1.0), reel.bottom_crop_h.value_or(1.0), SW, SH);

  // Kept segments and the output duration.
  plan.segments = kept_segments(reel.trim_start, reel.trim_end, read_cuts(reel.cuts_json), clip_duration);
  if (plan.segments.empty()) return fail("nothing to render: the trims and cuts leave no part of the clip");
  double D = 0;
  for (const auto& s : plan.segments) D += std::max(0.0, s.end - s.start);
  plan.output_duration = D;

  // One segment is trimmed; two or more are joined with concat.
  const bool concat = plan.segments.size() >= 2;
  const std::size_t K = plan.segments.size();

  // The video filter graph.
  std::string graph;
  std::string src = "[0:v]";
  if (concat) {
    std::string labels;
    for (std::size_t i = 0; i < K; ++i) {
      // Each piece's timestamps are reset to start at zero before concat lines them up. Sound is
      // joined by a separate concat in the argument section, hence a=0 below.
      graph += fmt::format("[{0}:v]setpts=PTS-STARTPTS[vs{0}];", i);
      labels += fmt::format("[vs{}]", i);
    }
    graph += fmt::format("{}concat=n={}:v=1:a=0[srcv];", labels, K);
    src = "[srcv]";
  }
  const std::string bottom = reel.bottom_slot.value_or("");
  // Without a positive bottom crop size the full layout falls through to the plain single picture.
  const bool pip = reel.layout_preset == "full" && bottom == "cam_crop" && reel.bottom_crop_w &&
                   *reel.bottom_crop_w > 0 && reel.bottom_crop_h && *reel.bottom_crop_h > 0;
  if (reel.layout_preset == "split") {
    // An even top and an even output height leave an even bottom: a height of 1080 and a ratio of
    // 0.333 give 359, then 358 and 722. The comparison below prevents unsigned wraparound when the
    // ratio exceeds 1.
    const std::uint32_t TH = even(px(H * reel.split_ratio));
    const std::uint32_t BH = H > TH ? H - TH : 0;
    const bool camera = bottom == "cam_crop";
    // The source is split only when the bottom shows it too.
    if (concat && camera) {
      graph += fmt::format("{}split=2[srcv1][srcv2];[srcv1]{},scale={}:{}[top];", src, crop(main_crop), W, TH);
      graph += fmt::format("[srcv2]{},scale={}:{}[bot];", crop(cam_crop), W, BH);
    } else if (camera) {
      // Here the source is the input stream [0:v], which several chains may read. A labelled
      // filter output such as [srcv] can be consumed once, which is why the joined case above
      // needs split.
      graph += fmt::format("{}{},scale={}:{}[top];", src, crop(main_crop), W, TH);
      graph += fmt::format("{}{},scale={}:{}[bot];", src, crop(cam_crop), W, BH);
    } else {
      // Beside a generated bottom the clip's frames are put on the same
      // time grid: stacking frames whose times differ by a millisecond
      // (a container's rounding, the joins of cuts) doubles them.
      graph += fmt::format("{}fps={},{},scale={}:{}[top];", src, rate, crop(main_crop), W, TH);
    }
    if (bottom == "solid") {
      std::string colour = reel.bottom_color.value_or("#000000");
      // The colour becomes part of the graph text, so anything but #RRGGBB is replaced by black.
      if (!is_hex_colour(colour)) colour = "#000000";
      graph += fmt::format("color=c={}:s={}x{}:r={}:d={:.3f}[bot];", colour, W, BH, rate, D);
    } else if (!camera) {
      graph += fmt::format("color=c=black:s={}x{}:r={}:d={:.3f}[bot];", W, BH, rate, D);
    }
    // vstack requires equal widths, and both halves are W wide. Each layout ends in the label
    // [stacked], which the subtitle step consumes.
    graph += "[top][bot]vstack[stacked]";
  } else if (pip) {
    const auto [pip_x, pip_y] = read_pip_center(reel.subtitle_style_json);
    // The inset takes 35 percent of the output width, and its height follows the camera crop's
    // shape. An output width of 606 gives 212, and a 400x300 crop then gives a height of 158.
    const std::uint32_t PW = even(px(W * 0.35));
    const double cw = cam_crop.w, ch = cam_crop.h;
    const std::uint32_t PH = even(px(PW / (cw / std::max(ch, 1.0))));
    // The stored centre becomes a top left corner by subtracting half the inset: 0.75 of 606 is
    // 454.5, less 106 is 348.5, so 348.
    const std::uint32_t PX = px(std::max(pip_x * W - PW * 0.5, 0.0));
    const std::uint32_t PY = px(std::max(pip_y * H - PH * 0.5, 0.0));
    graph += fmt::format("{}split=2[fullsrc][pipsrc];", src);
    graph += fmt::format("[fullsrc]{},scale={}:{}[fullbg];", crop(main_crop), W, H);
    graph += fmt::format("[pipsrc]{},scale={}:{}[pipcam];", crop(cam_crop), PW, PH);
    graph += fmt::format("[fullbg][pipcam]overlay={}:{}[stacked]", PX, PY);
  } else {
    graph += fmt::format("{}{},scale={}:{}[stacked]", src, crop(main_crop), W, H);
  }

  // Words in output time, with the censored texts replaced.
  std::vector<AlignedWord> out_words =
      concat ? remap_words_to_segments(in.words, plan.segments) : shift_words(in.words, plan.segments.front());
  // An absent list means no replacement and no bleeps; read_censor_entries also returns nothing
  // for an empty list.
  std::optional<std::vector<CensorEntry>> censor;
  if (reel.censor_enabled) censor = read_censor_entries(reel.censor_words_json);
  // The uncensored words stay in out_words, because the bleep search below has to match the spoken
  // text, not its replacement.
  plan.sub_words = censor ? build_render_inputs(out_words, build_censor_map(*censor)) : out_words;

  // 6e/8. Subtitles.
  if (reel.subtitles_enabled && !plan.sub_words.empty()) {
    // A non-empty path is the signal for render_reel to write the script; nothing is written here.
    plan.ass_path = (std::filesystem::path(in.scratch_dir) / "subtitles.ass").string();
    plan.ass_text = build_reel_ass(plan.sub_words, style, W, H, in.speakers);
    graph += fmt::format(";[stacked]ass=filename={}:fontsdir={}[out]", escape_filter_value(plan.ass_path),
                         escape_filter_value(in.fonts_dir));
  } else {
    // The pass-through copy keeps [out] as the final label, so the mapping is the same with and
    // without subtitles.
    graph += ";[stacked]copy[out]";
  }

  // The bleeps over censored words.
  std::string bleep_filter;
  if (censor) {
    std::set<std::string> bleep_words;
    for (const auto& e : *censor)
      if (e.bleep) bleep_words.insert(unicode::to_lower(e.word));
    // Entries are lower-cased above because censor_key yields lower case. Spans lying wholly
    // outside the output are skipped.
    for (const auto& w : out_words)
      if (bleep_words.contains(censor_key(w.text)) && w.end > 0 && w.start < D) plan.bleeps.push_back({w.start, w.end});
    if (!plan.bleeps.empty()) {
      std::string x;
      for (const auto& b : plan.bleeps) {
        if (!x.empty()) x.push_back('+');
        // The terms are added up, so the expression is nonzero inside any span and exceeds 1 where
        // spans overlap.
        x += fmt::format("between(t\\,{:.3f}\\,{:.3f})", b.start, b.end);
      }
      // Silences the clip inside the spans, silences a 1000 Hz tone outside them, and mixes the
      // two. The gt test turns overlap sums such as 2 back into 1 so the tone still sounds there.
      // Taking the duration from the first input ties the length to the clip's sound, and
      // normalize=0 stops amix from lowering the levels. The text has no input label at its start
      // or output label at its end; the callers below add them.
      bleep_filter = fmt::format(
          "volume=enable='{0}':volume=0[muted];sine=frequency=1000:sample_rate=48000:duration={1:.3f},volume=0.3,"
          "volume=enable='1-gt({0}\\,0)':volume=0[bleep];[muted][bleep]amix=inputs=2:duration=first:normalize=0",
          x, D);
    }
  }

  // The encoder and its options.
  auto [codec, codec_args] = reel_encoder_args(encoder_name);
  plan.codec = codec;

  // The ffmpeg command line.
  std::vector<std::string>& a = plan.argv;
  a.push_back(ffmpeg_path());
  a.push_back("-hide_banner");
  a.push_back("-y");
  if (concat) {
    for (const auto& s : plan.segments) {
      // Seek options placed before -i apply to the input that follows, so each triple must stay
      // together and in segment order.
      a.insert(a.end(),
               {"-ss", fmt::format("{:.3f}", s.start), "-to", fmt::format("{:.3f}", s.end), "-i", in.clip_path});
    }
    std::string audio, labels;
    for (std::size_t i = 0; i < K; ++i) {
      audio += fmt::format("[{0}:a]asetpts=PTS-STARTPTS[as{0}];", i);
      labels += fmt::format("[as{}]", i);
    }
    if (bleep_filter.empty()) {
      audio += fmt::format("{}concat=n={}:v=0:a=1[outa]", labels, K);
      a.insert(a.end(), {"-filter_complex", graph + ";" + audio});
    } else {
      audio += fmt::format("{}concat=n={}:v=0:a=1[outa_raw]", labels, K);
      a.insert(a.end(), {"-filter_complex", graph + ";" + audio + ";[outa_raw]" + bleep_filter + "[outa]"});
    }
    a.insert(a.end(), {"-map", "[out]", "-map", "[outa]"});
  } else {
    const Span& seg = plan.segments.front();
    // A seek is left out where the segment already touches that end of the clip. Seeking on the
    // input restarts time at zero, which matches the output times used by the subtitles and
    // bleeps.
    if (seg.start > 0) a.insert(a.end(), {"-ss", shortest(seg.start)});
    if (seg.end < clip_duration) a.insert(a.end(), {"-to", shortest(seg.end)});
    a.insert(a.end(), {"-i", in.clip_path});
    if (bleep_filter.empty()) {
      // The question mark makes the sound optional, so a silent clip still renders.
      a.insert(a.end(), {"-filter_complex", graph, "-map", "[out]", "-map", "0:a?"});
    } else {
      a.insert(a.end(),
               {"-filter_complex", graph + ";[0:a]" + bleep_filter + "[outa]", "-map", "[out]", "-map", "[outa]"});
    }
  }
  a.insert(a.end(), {"-c:v", codec});
  a.insert(a.end(), codec_args.begin(), codec_args.end());
  // The output path comes last because ffmpeg applies the preceding options to it. The faststart
  // flag moves the index to the front of the file, so playback can begin before it is fully
  // downloaded.
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", in.output_path});
  return plan;
}

// Returns as soon as the process has started, without waiting for its end. The inputs are held by
// reference, so the caller must keep them alive while this runs.
awaitable<Result<StartedRender>> render_reel(const RenderInputs& in, std::string encoder_name) {
  auto plan = build_render_plan(in, encoder_name);
  if (!plan) co_return fail(plan.error());

  if (!plan->ass_path.empty()) {
    log::debug(fmt::format("[render] subtitles: {} speakers, {} words", in.speakers.size(), plan->sub_words.size()));
    // The script must be complete before ffmpeg starts, since the graph opens it by path. Closing
    // before the check lets errors from the final flush show up as well.
    std::ofstream f(plan->ass_path, std::ios::binary | std::ios::trunc);
    f << plan->ass_text;
    f.close();
    if (!f) co_return fail("failed to write ASS subtitle file: " + plan->ass_path);
  }

  log::info(fmt::format("[render] encoder={} clip={} clip_dur={:.1f}s output_dur={:.1f}s output={}", plan->codec,
                        in.clip_path, plan->clip_duration, plan->output_duration, in.output_path));
  log::debug("[render] ffmpeg args: " + debug_command(plan->argv));

  ProcessOptions opts;
  opts.argv = plan->argv;
  // Both streams are piped, so whoever receives the process has to drain them; a full pipe would
  // stall ffmpeg.
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  auto ex = co_await asio::this_coro::executor;
  auto child = co_await ChildProcess::spawn(ex, opts);
  if (!child) co_return fail("failed to spawn ffmpeg: " + child.error().message);
  co_return StartedRender{std::move(*child), std::move(*plan)};
}

}  // namespace vantorel::reels
