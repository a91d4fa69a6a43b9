/*
 * Decides whether a newer release exists and what may be downloaded for it. make_updater turns
 * configuration into an Updater; run_update_check fills its endpoint, fetches the description
 * within a byte limit and passes the body to read_release, which yields a release, nothing, or an
 * error text. The release carries a copy of the updater's key, transport settings and limits, so a
 * later download can use them without the Updater. The remaining checks keep no state and depend
 * on their arguments alone.
 */
#include "src/updates/updater.h"

#include <algorithm>

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "src/updates/http_status.h"
#include "src/updates/messages.h"
#include "src/updates/semver.h"
#include "src/updates/url.h"

namespace velmora::updates {
namespace {

// The search resumes after the inserted text, so a value that contains the pattern is not expanded
// again. `from` must not be empty: an empty match is found everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected(invalid_update_response(why));
}

std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& object,
                                                                     std::string_view key) {
  const json::Value* v = object.find(key);
  // A missing member and an explicit null both mean "not given"; a value of another type is an
  // error.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return invalid(member_not_string(key));
  return v->as_string();
}

}  // namespace

std::expected<Updater, std::string> make_updater(const UpdaterSection& section, const std::string& endpoint,
                                                 const std::string& running_version,
                                                 const std::string& ca_file, const TransferLimits& limits) {
  VELMORA_TRY(auto key, parse_minisign_public_key(section.pubkey));
  VELMORA_TRY(auto url, parse_url(endpoint));
  if (url.scheme != "https") return std::unexpected(endpoint_must_use_https(endpoint));
  Updater updater;
  // The normalised text is kept. Braces in the path become "%7B%7B" and "%7D%7D" on the way, while
  // those in the query stay raw, which is why fill_endpoint looks for both spellings.
  updater.endpoint = serialize_url(url);
  updater.running_version = running_version;
  updater.request.key = key;
  updater.request.http.https_only = true;
  updater.request.http.follow_redirects = true;
  updater.request.http.connect_timeout = std::chrono::seconds(30);
  updater.request.http.low_speed_bytes = limits.low_speed_bytes;
  updater.request.http.low_speed_time = limits.low_speed_time;
  updater.request.limits = limits;
  updater.request.http.ca_file = ca_file;
  updater.request.http.user_agent = "velmora-updater/" + running_version;
  return updater;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view version) {
  std::string out(endpoint);
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"target", kUpdateTarget},
                             {"arch", kUpdateArch},
                             {"current_version", version}}) {
    // For example, a path of "/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D" becomes "/linux/x86_64". A
    // placeholder may occur several times or not at all.
    replace_all(out, "{{" + std::string(name) + "}}", value);
    replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return out;
}

std::expected<void, std::string> check_download_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->scheme != "https" || !parsed->host) {
    return std::unexpected(package_must_use_https(url));
  }
  return {};
}

std::string published_package_name(std::string_view version) {
  return "velmora-" + std::string(version) + "-installer";
}

std::expected<void, std::string> check_signed_for(std::string_view trusted_comment,
                                                  const UpdateRelease& release) {
  const std::string expected = published_package_name(release.version);
  const auto named = signed_file_name(trusted_comment);
  // An absent name compares unequal to the expected one, so a comment that names no file is
  // refused as well. The match is exact: version 1.4.0 needs "velmora-1.4.0-installer".
  if (named != std::string_view(expected)) {
    return std::unexpected(signed_for_another_file(named.value_or(kSignatureNamesNoFile), expected));
  }
  return {};
}

std::expected<void, std::string> check_newer(std::string_view version, std::string_view running_version) {
  auto offered = parse_semver(version);
  auto running = parse_semver(running_version);
  // Equal versions are refused, and so is a version on either side that does not parse, because no
  // order can be shown for it.
  if (!offered || !running || compare_semver(*offered, *running) != std::strong_ordering::greater) {
    return std::unexpected(not_newer_than_running(version, running_version));
  }
  return {};
}

uint64_t package_limit(const UpdateRelease& release) {
  // Without a stated size the fixed limit wins. With the default limit of 536870912 bytes, a
  // stated 1000 gives 1000 and a stated 1 GiB gives 536870912.
  return std::min(release.size.value_or(UINT64_MAX), release.request.limits.package_bytes);
}

std::expected<std::optional<UpdateRelease>, std::string> read_release(std::string_view body,
                                                                      const Updater& updater) {
  auto doc = json::parse_value(body, json::Input::kBytes);
  if (!doc) return invalid(doc.error());
  if (!doc->is_object()) return invalid(kNotAnObject);
  const json::Value* version = doc->find("version");
  if (!version || !version->is_string()) return invalid(kVersionMissing);
  auto offered = parse_semver(version->as_string());
  if (!offered) return invalid(offered.error());
  VELMORA_TRY(auto running, parse_semver(updater.running_version));
  // This comes before the other members are read, so a description of the current or an older
  // release counts as "no update" even when its URL or signature is missing.
  if (compare_semver(*offered, running) != std::strong_ordering::greater) return std::nullopt;

  UpdateRelease release;
  release.version = version->as_string();
  release.runningVersion = updater.running_version;
  release.request = updater.request;
  VELMORA_TRY(release.notes, optional_text(*doc, "notes"));
  VELMORA_TRY(auto pub_date, optional_text(*doc, "pub_date"));
  if (pub_date) {
    auto date = parse_rfc3339(*pub_date);
    if (!date) return invalid(date.error());
    release.date = *date;
  }

  // The package members come from the top level, or from the platform's entry when "platforms" is
  // present and not null. Notes and date are read from the top level in both layouts.
  const json::Value* source = &*doc;
  if (const json::Value* platforms = doc->find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid(kPlatformsNotObject);
    source = platforms->find(kUpdatePlatform);
    // There is no fallback to a top-level URL here: a release without an entry for this platform
    // is an error, not "no update".
    if (!source || !source->is_object()) {
      return std::unexpected(no_package_for(kUpdatePlatform));
    }
  }
  const json::Value* url = source->find("url");
  const json::Value* signature = source->find("signature");
  if (!url || !url->is_string()) return invalid(kUrlMissing);
  if (!signature || !signature->is_string()) return invalid(kSignatureMissing);
  VELMORA_RETURN_IF_ERROR(check_download_url(url->as_string()));
  if (const json::Value* size = source->find("size"); size && !size->is_null()) {
    if (size->kind() == json::Value::Kind::kU64) {
      release.size = size->as_u64();
    } else if (size->kind() == json::Value::Kind::kI64 && size->as_i64() >= 0) {
      release.size = static_cast<uint64_t>(size->as_i64());
    } else {
      return invalid(kSizeNotANumber);
    }
  }
  release.downloadUrl = url->as_string();
  release.signature = signature->as_string();
  return release;
}

std::expected<std::optional<UpdateRelease>, std::string> run_update_check(const Updater& updater) {
  VELMORA_TRY(auto client, HttpClient::create(updater.request.http));
  long status = 0;
  std::string body;
  // Set by a handler just before it returns false, so the reason outlives the transfer.
  std::optional<std::string> refusal;
  HttpHandlers handlers;
  const uint64_t limit = updater.request.limits.description_bytes;
  handlers.on_head = [&](const HttpResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) {
      refusal = update_check_failed_with_status(status, status_reason(status));
      return false;
    }
    // Refuses early on the announced length. A length that is absent or cannot be read counts as 0
    // here and leaves the limit to on_body.
    if (auto length = head.header("Content-Length"); length && declared_total(*length).value_or(0) > limit) {
      refusal = response_larger_than(limit);
      return false;
    }
    return true;
  };
  handlers.on_body = [&](std::string_view piece) {
    // The body never exceeds the limit, so this subtraction cannot wrap, as adding the sizes
    // might. With 1048000 of 1048576 bytes held, a piece of 577 is refused.
    if (piece.size() > limit - body.size()) {
      refusal = response_larger_than(limit);
      return false;
    }
    body.append(piece);
    return true;
  };
  const std::string url = fill_endpoint(updater.endpoint, updater.running_version);
  auto sent = client.get(url, {"Accept: application/json"}, handlers);
  // Looked at before the result of the transfer, so the specific reason is reported rather than a
  // general failure.
  if (refusal) return std::unexpected(*refusal);
  if (!sent) return std::unexpected(update_check_failed(sent.error().message));
  // Must precede read_release, which would reject an empty body as invalid JSON.
  if (status == 204) return std::nullopt;
  return read_release(body, updater);
}

}  // namespace velmora::updates
