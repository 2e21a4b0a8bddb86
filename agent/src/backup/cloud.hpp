#pragma once
// Backups in the relay's cloud: the upload of a backup file (POST
// /api/backup/upload?filename=..., signed with x-backup-hmac, the hex
// HMAC-SHA256 of the file under the relay token) and its download (GET
// /api/backup/download/{name}, the name percent-encoded as one segment). Both stream the file: neither holds it in
// memory.
#include <filesystem>
#include <string>

#include "core/config.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "relay/client.hpp"

namespace vantorel::backup {

// Whether each new backup also goes to the cloud (backup_cloud_enabled is
// exactly "true") and the destination the log names
// (backup_cloud_destination, "vantorel" without a row).
struct CloudBackupSettings {
  bool enabled = false;
  std::string destination = "vantorel";
};
CloudBackupSettings cloud_backup_settings(const Config& config);

// Hex HMAC-SHA256 of the file's bytes under `key`, read in pieces. Blocking.
Result<std::string> hmac_sha256_file(const std::filesystem::path& file, std::string_view key);

// Uploads the backup file. An empty token is sent empty. Failures: "relay
// not configured (missing URL or code)", "failed to stat backup file",
// "failed to read backup file for upload", "failed to send backup upload
// request", "relay backup upload failed ({status}): {body}".
awaitable<Status> upload_backup_to_relay(asio::thread_pool& pool, std::string relay_url, std::string relay_code,
                                         std::string relay_token, std::filesystem::path file);

// Downloads the backup `name` into `into` (written as "<into>.part" and
// renamed once complete). Failures: "failed to download backup: {error}",
// "relay returned {status} downloading backup: {body}"; nothing is left
// at `into` after a failure.
awaitable<Status> download_backup_from_relay(asio::thread_pool& pool, const relay::Access& relay,
                                             const std::string& name, std::filesystem::path into);

}  // namespace vantorel::backup
