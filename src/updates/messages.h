/*
 * Keeps the wording in one place: constants for fixed texts, inline functions for texts that carry
 * a value. Functions that take a cause put it after a fixed opening, mostly through
 * detail::joined, so a short lower-case reason from one layer can become the tail of a full
 * sentence from another. Nothing here logs or decides anything; the functions return a new string
 * and the caller chooses where it goes. installer_test.cpp compares several of these texts
 * literally, so a change of wording there has to be made in both places.
 */
#pragma once
// The texts that update checks, downloads, installs, the gateway feed and URL parsing return.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::updates {

namespace detail {
// Copies both views into an owned string, so the result stays valid after the arguments are gone.
// The views need not be NUL-terminated, because append uses their length.
inline std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}
}  // namespace detail

// Gateway and feed.
inline constexpr std::string_view kInvalidGatewayConfiguration = "Invalid gateway configuration";
// The constants are views of string literals, which live as long as the program. A function that
// returns std::string as its error has to convert them explicitly, as update_folder_base does with
// kNoPrivateUpdateFolder.
inline constexpr std::string_view kGatewayMustUseHttps = "Gateway must use HTTPS";
inline constexpr std::string_view kCannotInitializeGatewayClient = "Cannot initialize gateway client";
inline constexpr std::string_view kInvalidNotifications = "Invalid notifications";
inline constexpr std::string_view kInvalidNotificationCursor = "Invalid notification cursor";
inline constexpr std::string_view kGatewayResponseTooLarge = "Gateway response too large";
inline constexpr std::string_view kGatewayUnavailable = "Gateway unavailable";
inline constexpr std::string_view kGatewayResponseUnavailable = "Gateway response unavailable";
inline constexpr std::string_view kInvalidGatewayResponse = "Invalid gateway response";
// Carries only the number, unlike the update check and download texts, which add a reason phrase:
// 403 gives "Gateway request rejected (HTTP 403)".
inline std::string gateway_request_rejected(long status) {
  return "Gateway request rejected (HTTP " + std::to_string(status) + ")";
}

// HTTP client.
inline constexpr std::string_view kHttpLibraryInitFailed = "HTTP library initialisation failed";
inline constexpr std::string_view kHttpHandleNotCreated = "HTTP client handle could not be created";
inline constexpr std::string_view kOutOfMemory = "out of memory";

// Installer.
inline constexpr std::string_view kNoPrivateUpdateFolder = "Cannot locate a private folder for the update";
// Same opening as kNoPrivateUpdateFolder, for the case where a cause is known. The constant serves
// update_folder_base, which has only missing or unusable environment variables to report.
inline std::string no_private_update_folder(std::string_view why) {
  return detail::joined("Cannot locate a private folder for the update: ", why);
}
// Why a folder is not private (core/platform/messages.h words the rest).
inline std::string update_base_writable_by_others(unsigned mode) {
  // Large enough for any 32-bit value: at most 11 octal digits and the terminating NUL.
  char text[16];
  // Octal, padded to four digits, the way chmod modes are written: 0777 prints as "0777" and 01777
  // as "1777". The caller passes permission bits alone; file type bits would show up as extra
  // leading digits.
  std::snprintf(text, sizeof text, "%04o", mode);
  return std::string("mode ").append(text).append(" lets others write to it");
}
// Names both the rejected folder's problem and the folder taken instead, so `why` should itself
// mention the rejected path. It opens with the program's name, which the other texts here leave
// out.
inline std::string update_folder_passed_over(std::string_view why, std::string_view used) {
  std::string s = detail::joined("Velmora: update folder not used (", why);
  s.append("); using ").append(used);
  return s;
}
// The advice to download again matters: the package is tied to the file that was verified, and a
// changed path cannot be matched to it again.
inline std::string installer_not_in_place(std::string_view path) {
  return detail::joined("Update not installed: the verified installer is no longer at ", path)
      .append(" (its folder was changed after the download); download the update again");
}
inline std::string cannot_create_update_folder(std::string_view why) {
  return detail::joined("Cannot create the update folder: ", why);
}
inline std::string cannot_create_installer_file(std::string_view why) {
  return detail::joined("Cannot create the installer file: ", why);
}
// With an operating system error as the cause this reads "Cannot write the installer file: File
// too large (os error 27)".
inline std::string cannot_write_installer_file(std::string_view why) {
  return detail::joined("Cannot write the installer file: ", why);
}
// launch_installer passes on the cause from the process start, for example "Exec format error (os
// error 8)". By then the package file has been removed.
inline std::string cannot_start_installer(std::string_view why) {
  return detail::joined("Cannot start the installer: ", why);
}
inline std::string cannot_open_installer_file(std::string_view why) {
  return detail::joined("Cannot open the installer file: ", why);
}

// Signatures.
inline constexpr std::string_view kCryptoInitFailed = "Cryptography library initialisation failed";
// The general answer of base64_decode. The key and signature parsers replace it with their own
// text, so it does not reach their callers.
inline constexpr std::string_view kInvalidBase64 = "invalid Base64 text";
inline constexpr std::string_view kInvalidUpdaterPublicKey = "Invalid updater public key";
// This and the next three are reasons, not whole messages: parse_signature wraps them with
// invalid_update_signature, giving "Invalid update signature: not Base64 text".
inline constexpr std::string_view kSignatureNotBase64 = "not Base64 text";
inline constexpr std::string_view kNotMinisignFile = "not a minisign signature file";
inline constexpr std::string_view kMalformedSignatureLines = "malformed signature lines";
inline constexpr std::string_view kUnsupportedSignatureAlgorithm = "unsupported signature algorithm";
// Returned unwrapped, as a full sentence. It is reported before the trusted comment is looked at,
// so kTrustedCommentUnverified means that the package signature itself did match.
inline constexpr std::string_view kSignatureDoesNotMatch =
    "Update signature does not match the downloaded package";
inline constexpr std::string_view kTrustedCommentUnverified =
    "Update signature's trusted comment does not verify";
// For failures to read the file during verification, which say nothing about whether its signature
// is good.
inline std::string cannot_read_package(std::string_view why) {
  return detail::joined("Cannot read the downloaded package: ", why);
}
inline std::string invalid_update_signature(std::string_view why) {
  return detail::joined("Invalid update signature: ", why);
}
// Both ids arrive as printable text; minisign.cpp turns the raw 8 bytes into 16 hexadecimal digits
// first.
inline std::string signed_with_another_key(std::string_view key_id, std::string_view expected_id) {
  std::string s = detail::joined("Update signature was made with another key (key id ", key_id);
  s.append(", expected ").append(expected_id).append(")");
  return s;
}

// Release descriptions.
inline std::string invalid_release_date(std::string_view text) {
  return detail::joined("Invalid release date: ", text);
}
inline std::string invalid_version(std::string_view text) {
  return detail::joined("Invalid version: ", text);
}
// Lower-case reasons without a subject, down to member_not_string. Placed in
// invalid_update_response, the first becomes "Invalid update response: not an object".
inline constexpr std::string_view kNotAnObject = "not an object";
inline constexpr std::string_view kVersionMissing = "`version` is missing or not a string";
inline constexpr std::string_view kPlatformsNotObject = "`platforms` is not an object";
inline constexpr std::string_view kUrlMissing = "`url` is missing or not a string";
inline constexpr std::string_view kSignatureMissing = "`signature` is missing or not a string";
inline constexpr std::string_view kSizeNotANumber = "`size` is not a whole number of bytes";
// The key is converted to std::string because a literal and a string_view have no common
// operator+. Backticks match the constants above: "url" gives "`url` is not a string".
inline std::string member_not_string(std::string_view key) {
  return "`" + std::string(key) + "` is not a string";
}
inline std::string invalid_update_response(std::string_view why) {
  return detail::joined("Invalid update response: ", why);
}
// Builds on invalid_update_response, so an oversized answer reads like a malformed one: a limit of
// 1000 gives "Invalid update response: larger than 1000 bytes".
inline std::string response_larger_than(std::uint64_t limit) {
  return invalid_update_response("larger than " + std::to_string(limit) + " bytes");
}
inline std::string no_package_for(std::string_view platform) {
  return detail::joined("The update offers no package for ", platform);
}
inline std::string endpoint_must_use_https(std::string_view endpoint) {
  return detail::joined("The update endpoint must use HTTPS: ", endpoint);
}
inline std::string package_must_use_https(std::string_view url) {
  return detail::joined("Update download refused: the package address must use HTTPS: ", url);
}
// `reason` is the phrase alone, without the number: 404 and "Not Found" give "Update check failed
// with status: 404 Not Found". An empty reason would leave a trailing space.
inline std::string update_check_failed_with_status(long status, std::string_view reason) {
  std::string s = "Update check failed with status: " + std::to_string(status) + " ";
  s.append(reason);
  return s;
}
inline std::string update_check_failed(std::string_view why) {
  return detail::joined("Update check failed: ", why);
}

// Check, download and install.
inline constexpr std::string_view kSigningKeyNotConfigured =
    "Updater signing key is not configured for this build";
inline constexpr std::string_view kInvalidUpdateChannel = "Invalid update channel";
inline constexpr std::string_view kClockBeforeEpoch = "system clock is set before 1970-01-01";
inline constexpr std::string_view kCheckForUpdateFirst = "Check for an update first";
inline constexpr std::string_view kUpdateSelectionChanged = "Update selection changed";
inline constexpr std::string_view kNoUpdateSelected = "No update selected";
inline constexpr std::string_view kDownloadSignedUpdateFirst = "Download the signed update first";
inline constexpr std::string_view kNoInstaller = "No installer is available";
// Same layout as update_check_failed_with_status, for a server that answered with a status;
// download_not_sent and download_failed_receiving cover failures before and during the transfer.
inline std::string download_failed_with_status(long status, std::string_view reason) {
  std::string s = "Download request failed with status: " + std::to_string(status) + " ";
  s.append(reason);
  return s;
}
inline std::string download_not_sent(std::string_view why) {
  return detail::joined("Download request could not be sent: ", why);
}
inline std::string download_failed_receiving(std::string_view why) {
  return detail::joined("Download failed while receiving the package: ", why);
}
// States the limit and not the package's size, so it also fits a transfer stopped before the full
// size is known.
inline std::string package_larger_than(std::uint64_t limit) {
  return "Update download refused: the package is larger than " + std::to_string(limit) + " bytes";
}
// `named` is what the signature says and `expected` what was wanted; swapping them still compiles
// but reverses the meaning.
inline std::string signed_for_another_file(std::string_view named, std::string_view expected) {
  std::string s = detail::joined("Update refused: the package is signed as ", named);
  s.append(", not as ").append(expected);
  return s;
}
// Fits the `named` place of signed_for_another_file, which then reads "signed as no file, not as
// ...".
inline constexpr std::string_view kSignatureNamesNoFile = "no file";
// Only words the refusal; the comparison is the caller's. The candidate version comes first and
// the running one second.
inline std::string not_newer_than_running(std::string_view version, std::string_view running) {
  std::string s = detail::joined("Update refused: version ", version);
  s.append(" is not newer than the running version ").append(running);
  return s;
}

// URL parsing.
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kInternationalDomain = "international domain names are not supported";
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidCredentials = "invalid credentials";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kRelativeUrl = "relative URL without a base";

}  // namespace velmora::updates
