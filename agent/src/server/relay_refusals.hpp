#pragma once
// What a call that the relay forwards may not do.
//
// The relay speaks for a remote dashboard, but it is a peer, not the user at
// this machine: whoever runs or breaks into it must not own the machines
// paired with it. A relayed call may not pair or unlink, read or use the
// recovery code, restore a database, install or run code, or choose where
// code, models, recordings, clips or secrets come from or go. Every route
// and setting not named here answers a relayed call as it answers a local
// one.
//
// The relay link's proxy authenticates its local calls with a credential of
// its own (AppState::relay_proxy_token), so the router knows which calls
// these rules apply to, however their path is written.
#include <string_view>

namespace vantorel::server {

// The answer's error text for a refused route (the one the proxy's own path
// check gives).
inline constexpr std::string_view kRelayRefusedText = "path not allowed via relay";

// Routes (as the route table writes their paths) that answer a relayed call
// with 403, in every method.
inline constexpr std::string_view kRelayRefusedRoutes[] = {
    // pairing and the recovery code
    "/api/pair",
    "/api/pair/status",
    "/api/pair/unlink",
    "/api/recovery/regenerate",
    "/api/recovery/restore",
    // code and models fetched from the network and run
    "/api/stt-engine/download",
    "/api/stt-engine/download-ggml",
    "/api/stt-engine/prefetch",
    // restores
    "/api/backup/restore",
    "/api/backup/cloud-restore",
    // the live event stream, which never ends: the relay gets every event
    // over the link itself, and a relayed call must come to an end
    "/api/events",
};

// Settings that a relayed PUT /api/config may not hold: where downloads come
// from and what they must hash to, where the AI key, the relay token and the
// broadcaster's password are sent, where recordings, clips and reels are read
// and written, and which programs run. A body naming one is refused whole.
inline constexpr std::string_view kRelayRefusedSettings[] = {
    "stt_engine_release_url",
    "stt_engine_archive_sha256",
    "ggml_model_base_url",
    "ai_base_url",
    "relay_url",
    "relay_code",
    "relay_port",
    "obs_ws_host",
    "obs_ws_port",
    "clips_dir",
    "recording_dir",
    "reels_dir",
    "whisper_cli_path",
    "whisper_model_path",
    "tiktok_signer_path",
};

// Secrets that a relayed call may neither set nor delete: the relay's own
// credential changes only by pairing and unlinking at this machine.
inline constexpr std::string_view kRelayRefusedSecrets[] = {"relay_token"};

bool relay_refused_route(std::string_view route_path);
bool relay_refused_setting(std::string_view key);
bool relay_refused_secret(std::string_view name);

}  // namespace vantorel::server
