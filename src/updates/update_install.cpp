/*
 * Moves the selected release from download to installation through the shared Updates state. The
 * download copies the release under the lock, transfers and verifies without it, then locks again
 * and stores the package if the selected version is still the same. Installation takes the package
 * out under the lock, so it can be used once, and runs the installer outside it. A check must come
 * before either operation, and a download before an immediate installation.
 */
#include "src/updates/update_install.h"

#include <cstdio>

#include "core/base/status_macros.h"
#include "src/updates/http_status.h"
#include "src/updates/installer.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

using Result = std::expected<void, std::string>;

}  // namespace

std::expected<void, std::string> download_update(const UpdateContext& app, Updates& updates) {
  auto selected = platform::run_locked(updates.lock, [&]() -> std::expected<UpdateRelease, std::string> {
    if (!updates.release) return std::unexpected(std::string(kCheckForUpdateFirst));
    // A copy, so a check may replace the selection while the transfer runs unlocked.
    return *updates.release;
  });
  VELMORA_TRY(const UpdateRelease& release, std::move(selected));

  // A package in the clear could be swapped or replaced by an older signed one on the way.
  VELMORA_RETURN_IF_ERROR(check_download_url(release.downloadUrl));

  VELMORA_TRY(auto client, HttpClient::create(release.request.http));
  std::string base = app.package_base;
  if (base.empty()) {
    VELMORA_TRY(auto found, update_folder_base());
    base = std::move(found);
  }
  // Written to its private file as it arrives; never held whole in memory.
  VELMORA_TRY(PackageFile package, PackageFile::create(base));
  const uint64_t limit = package_limit(release);
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> refusal;
  HttpHandlers handlers;
  // A handler returns false to stop the transfer and leaves its reason in `refusal`.
  handlers.on_head = [&](const HttpResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refusal = download_failed_with_status(head.status, status_reason(head.status));
      return false;
    }
    // An unreadable length leaves `total` empty, and the progress events then carry null.
    if (auto length = head.header("Content-Length")) total = declared_total(*length);
    if (total && *total > limit) {
      refusal = package_larger_than(limit);
      return false;
    }
    return true;
  };
  handlers.on_body = [&](std::string_view piece) {
    // `downloaded` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 65536
    // and 61440 received, a piece of 4096 still fits, and one more byte is refused.
    if (piece.size() > limit - downloaded) {
      refusal = package_larger_than(limit);
      return false;
    }
    downloaded += piece.size();
    json::Object progress;
    progress.insert("downloaded", downloaded);
    progress.insert("total", total ? json::Value(*total) : json::Value());
    emit_event(app.events, "update-progress", progress);
    if (auto written = package.append(piece); !written) {
      refusal = written.error();
      return false;
    }
    return true;
  };
  auto sent = client.get(release.downloadUrl, {"Accept: application/octet-stream"}, handlers);
  // Looked at before `sent`, because the handler's reason says more than the client's account of a
  // stopped transfer.
  if (refusal) return std::unexpected(*refusal);
  if (!sent) {
    return std::unexpected(sent.error().stage == HttpFailureStage::BeforeHead
                               ? download_not_sent(sent.error().message)
                               : download_failed_receiving(sent.error().message));
  }
  VELMORA_RETURN_IF_ERROR(package.finish());

  {
    // Verification reads through the open descriptor, so it covers the file just written, whatever
    // its path names by now. The comment it yields is then matched against the release.
    VELMORA_TRY(auto comment,
                verify_minisign_file(package.descriptor(), release.signature, release.request.key));
    VELMORA_RETURN_IF_ERROR(check_signed_for(comment, release));
  }
  if (!package.passed_over().empty()) {
    std::fprintf(stderr, "%s\n", update_folder_passed_over(package.passed_over(), package.path()).c_str());
  }

  return platform::run_locked(updates.lock, [&]() -> Result {
    // 0.2.0 arriving while 0.3.0 is selected is dropped here, and its file goes with the
    // PackageFile.
    if (!updates.release || updates.release->version != release.version) {
      return std::unexpected(std::string(kUpdateSelectionChanged));
    }
    updates.package = std::move(package);
    json::Object payload;
    payload.insert("version", release.version);
    // Sent with the lock held, so the sink must not wait for another operation on the same
    // Updates.
    emit_event(app.events, "update-downloaded", payload);
    return {};
  });
}

std::expected<void, std::string> install_app_update(const UpdateContext& app, Updates& updates,
                                                    bool onRestart) {
  struct Taken {
    UpdateRelease release;
    PackageFile package;
  };
  // Runs inside run_locked. An empty optional means the version was marked for the next start and
  // nothing is left to do.
  auto take = [&]() -> std::expected<std::optional<Taken>, std::string> {
    if (!updates.release) return std::unexpected(std::string(kNoUpdateSelected));
    if (onRestart) {
      // Written under the Updates lock: the lock order is Updates, then the database.
      VELMORA_RETURN_IF_ERROR(app.settings.put("pendingUpdate", json::Value(updates.release->version)));
      return std::nullopt;
    }
    if (!updates.package) return std::unexpected(std::string(kDownloadSignedUpdateFirst));
    Taken t{*updates.release, std::move(*updates.package)};
    // A moved-from optional still holds a value, so without the reset the status would go on
    // saying downloaded.
    updates.package.reset();
    return std::optional<Taken>(std::move(t));
  };
  VELMORA_TRY(std::optional<Taken> taken, platform::run_locked(updates.lock, take));
  if (!taken) return {};

  Taken& t = *taken;
  // The last word before anything runs: never an older or the same version.
  VELMORA_RETURN_IF_ERROR(check_newer(t.release.version, app.running_version));
  if (!app.install) return std::unexpected(std::string(kNoInstaller));
  // Whoever could rename the folder since the download could have put another installer there.
  VELMORA_RETURN_IF_ERROR(t.package.check_in_place());
  VELMORA_RETURN_IF_ERROR(app.install(std::move(t.package), t.release));

  // The installer came back instead of ending the process.
  VELMORA_TRY(auto stored, app.settings.get("updateHistory"));
  json::Array history;
  // A stored value that is not an array is replaced by a new history, while the elements of an
  // array are kept as they are.
  if (stored && stored->is_array()) history = stored->as_array();
  json::Object entry;
  entry.insert("previousVersion", t.release.runningVersion);
  entry.insert("version", t.release.version);
  history.emplace_back(std::move(entry));
  VELMORA_RETURN_IF_ERROR(app.settings.put("updateHistory", json::Value(std::move(history))));
  // Reached only once the history is stored, so a failed write returns its error without a
  // restart.
  if (app.restart) app.restart();
  return {};
}

}  // namespace velmora::updates
