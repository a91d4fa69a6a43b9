#include "src/updates/update_install.h"

#include "core/base/status_macros.h"
#include "src/updates/http_status.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

using Result = std::expected<void, std::string>;

}  // namespace

std::optional<uint64_t> declared_total(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<void, std::string> download_update(const UpdateContext& app, Updates& updates) {
  auto selected = platform::run_locked(updates.lock, [&]() -> std::expected<UpdateRelease, std::string> {
    if (!updates.release) return std::unexpected(std::string(kCheckForUpdateFirst));
    return *updates.release;
  });
  VELMORA_TRY(const UpdateRelease& release, std::move(selected));

  // A package in the clear could be swapped or replaced by an older signed one on the way.
  VELMORA_RETURN_IF_ERROR(check_download_url(release.downloadUrl));

  VELMORA_TRY(auto client, HttpClient::create(release.request.http));
  std::vector<uint8_t> buffer;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> refusal;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refusal = download_failed_with_status(head.status, status_reason(head.status));
      return false;
    }
    if (auto length = head.header("Content-Length")) total = declared_total(*length);
    return true;
  };
  handlers.on_body = [&](std::string_view piece) {
    downloaded += piece.size();
    json::Object progress;
    progress.insert("downloaded", downloaded);
    progress.insert("total", total ? json::Value(*total) : json::Value());
    emit_event(app.events, "update-progress", progress);
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    return true;
  };
  auto sent = client.get(release.downloadUrl, {"Accept: application/octet-stream"}, handlers);
  if (refusal) return std::unexpected(*refusal);
  if (!sent) {
    return std::unexpected(sent.error().stage == HttpFailureStage::BeforeHead
                               ? download_not_sent(sent.error().message)
                               : download_failed_receiving(sent.error().message));
  }

  VELMORA_RETURN_IF_ERROR(verify_minisign(buffer, release.signature, release.request.key));

  return platform::run_locked(updates.lock, [&]() -> Result {
    if (!updates.release || updates.release->version != release.version) {
      return std::unexpected(std::string(kUpdateSelectionChanged));
    }
    updates.package = std::move(buffer);
    json::Object payload;
    payload.insert("version", release.version);
    emit_event(app.events, "update-downloaded", payload);
    return {};
  });
}

std::expected<void, std::string> install_app_update(const UpdateContext& app, Updates& updates,
                                                    bool onRestart) {
  struct Taken {
    UpdateRelease release;
    std::vector<uint8_t> package;
  };
  auto take = [&]() -> std::expected<std::optional<Taken>, std::string> {
    if (!updates.release) return std::unexpected(std::string(kNoUpdateSelected));
    if (onRestart) {
      // Written under the Updates lock: the lock order is Updates, then the database.
      VELMORA_RETURN_IF_ERROR(app.settings.put("pendingUpdate", json::Value(updates.release->version)));
      return std::nullopt;
    }
    if (!updates.package) return std::unexpected(std::string(kDownloadSignedUpdateFirst));
    Taken t{*updates.release, std::move(*updates.package)};
    updates.package.reset();
    return std::optional<Taken>(std::move(t));
  };
  VELMORA_TRY(const std::optional<Taken> taken, platform::run_locked(updates.lock, take));
  if (!taken) return {};

  const Taken& t = *taken;
  if (!app.install) return std::unexpected(std::string(kNoInstaller));
  VELMORA_RETURN_IF_ERROR(app.install(t.package, t.release));

  // The installer came back instead of ending the process.
  VELMORA_TRY(auto stored, app.settings.get("updateHistory"));
  json::Array history;
  if (stored && stored->is_array()) history = stored->as_array();
  json::Object entry;
  entry.insert("previousVersion", t.release.runningVersion);
  entry.insert("version", t.release.version);
  history.emplace_back(std::move(entry));
  VELMORA_RETURN_IF_ERROR(app.settings.put("updateHistory", json::Value(std::move(history))));
  if (app.restart) app.restart();
  return {};
}

}  // namespace velmora::updates
