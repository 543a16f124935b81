/*
 * Answers requests for memory figures, licence texts and links by calling the system layer and
 * turning its failures into messages for the user. The two notices commands look up the notices
 * folder and pass it to their _in forms, which hold the checks. A file or link is checked before
 * it is opened.
 */
#include "commands/system_commands.hpp"

#include <cmath>
#include <system_error>

#include "commands/whole_file.hpp"
#include "platform/identity.hpp"
#include "system/default_handler.hpp"
#include "system/memory_status.hpp"
#include "system/notices.hpp"
#include "system/page_reads.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

bool is_regular(const fs::path& path) {
  // With an error code the test does not throw: a path that cannot be examined counts as not
  // regular, just like a missing one.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

Result<Json> available_memory_mb() {
  const auto status = system::memory_status();
  if (!status) return Failure{"メモリ情報を取得できませんでした"};
  return Json{{"availMb", status->avail_mb}, {"loadPct", status->load_pct}, {"totalMb", status->total_mb}};
}

Result<Json> memory_pressure() {
  auto reply = available_memory_mb();
  if (!reply) return reply;
  // A rate that is missing or not finite becomes null, since JSON has no number for NaN or
  // infinity; the memory figures are still returned.
  const auto reads = system::page_reads_per_sec();
  (*reply)["pageReads"] = reads && std::isfinite(*reads) ? Json(*reads) : Json(nullptr);
  return reply;
}

Result<void> open_notices() { return open_notices_in(system::notices_path()); }

Result<void> open_notices_in(const std::optional<fs::path>& folder) {
  if (!folder) return Failure{"ライセンス本文は配布版に同梱されています（開発ビルドでは開けません）"};
  const fs::path notices = *folder / system::NOTICES_FILE;
  if (!is_regular(notices)) return Failure{"THIRD-PARTY-NOTICES.txt が見つかりません"};
  if (auto opened = system::open_file(notices.string()); !opened)
    return Failure{"ファイルを開けません: " + opened.error()};
  return {};
}

Result<void> open_external(const UrlArgs& args) {
  if (!system::openable_link(args.url)) return Failure{"http(s) の URL のみ開けます"};
  if (auto opened = system::open_uri(args.url); !opened)
    return Failure{"URL を開けません: " + opened.error()};
  return {};
}

Result<std::string> third_party_summary() { return third_party_summary_in(system::notices_path()); }

Result<std::string> third_party_summary_in(const std::optional<fs::path>& folder) {
  // No folder, or no summary file in it, gives an empty JSON list rather than a failure; a file
  // that is there but unreadable or not UTF-8 does fail.
  if (!folder) return std::string("[]");
  const fs::path summary = *folder / system::SUMMARY_FILE;
  if (!is_regular(summary)) return std::string("[]");
  auto text = read_whole_file(summary);
  if (!text) return Failure{"ライセンス一覧を読めません: " + text.error()};
  if (!platform::is_valid_utf8(*text))
    return Failure{"ライセンス一覧を読めません: UTF-8 として正しくない文字があります"};
  return text;
}

}  // namespace lumivex::commands
