#include "runner/tool_result.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "platform/exit_signals.hpp"
#include "platform/replacement_file.hpp"

namespace lumivex::runner {
namespace {

using platform::Failure;
using json::Json;

// How the tools' interpreter and libraries say that memory ran out, lower-cased. Under an
// address-space limit the first refusal is often a thread's stack: libgomp ("Thread creation
// failed"), OpenBLAS ("pthread_create failed", "Memory allocation still failed"), Python
// ("can't start new thread"); Rust aborts with "memory allocation of N bytes failed"; a
// library that cannot be mapped fails to load ("failed to map segment from shared object"),
// unless its mount is noexec (noexec_library).
constexpr std::string_view MEMORY_MARKERS[] = {
    "memoryerror",       "bad_alloc",         "bad allocation",          "cannot allocate",
    "out of memory",     "outofmemory",       "memory allocation",       "thread creation failed",
    "pthread_create failed", "can't start new thread", "failed to map segment"};

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// The last line that is not blank; lines end at LF, and a CR before the LF is dropped.
std::string_view last_nonblank_line(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    const bool ended_by_newline = end != text.size();
    if (ended_by_newline && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) return line;
    if (newline == std::string_view::npos) return {};
    end = newline;
  }
}

// How the loader says that it could not map a library: under an address-space limit, and for a
// library on a mount that forbids running code (noexec), alike.
constexpr std::string_view UNMAPPED = "failed to map segment from shared object";

// The sentence of a library the loader could not map for the noexec mount it lies on (named by
// the line "<path>: failed to map segment from shared object"), the tools' own words for it.
std::optional<std::string> noexec_library(std::string_view detail) {
  const std::size_t at = detail.find(UNMAPPED);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line = detail.rfind('\n', at);
  std::string_view named = detail.substr(line == std::string_view::npos ? 0 : line + 1);
  named = named.substr(0, named.find(UNMAPPED));
  while (!named.empty() && (named.back() == ' ' || named.back() == ':')) named.remove_suffix(1);
  if (const std::size_t colon = named.rfind(": "); colon != std::string_view::npos) named.remove_prefix(colon + 2);
  const std::filesystem::path library(named);
  struct statvfs fs {};
  if (!library.is_absolute() || ::statvfs(library.parent_path().c_str(), &fs) != 0 || !(fs.f_flag & ST_NOEXEC))
    return std::nullopt;
  return "ライブラリ「" + library.string() + "」を読み込めません（" + std::string(UNMAPPED) + "）。フォルダ " +
         library.parent_path().string() + " は実行を許さない設定（noexec）でマウントされています";
}

bool mentions_memory(std::string_view detail) {
  std::string lowered(detail);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::any_of(std::begin(MEMORY_MARKERS), std::end(MEMORY_MARKERS),
                     [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

// The last `count` code points of valid UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t count) {
  std::size_t pos = text.size();
  while (pos > 0 && count > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --count;
  }
  return text.substr(pos);
}

// A tool ended by a signal with no sign of memory, in the words the tools use for their
// workers (failure_texts' ProcessEnded): a crash says nothing of the file it read.
std::string ended_by(int signal) {
  return "ツールのプロセスが異常終了しました（シグナル " + platform::signal_name(signal) + "）";
}

// The tool's "unsynced" files, each told as a save whose folder could not be synced.
void tell_unsynced(Json& result) {
  if (!result.is_object()) return;
  auto listed = result.find("unsynced");
  if (listed == result.end()) return;
  std::vector<std::string> told;
  if (listed->is_array())
    for (const Json& file : *listed) {
      if (!file.is_object()) continue;
      auto path = file.find("path"), err = file.find("errno");
      if (path == file.end() || !path->is_string() || err == file.end() || !err->is_number_integer()) continue;
      told.push_back(platform::saved_but_folder_unsynced(path->get<std::string>(), err->get<int>(), "書き出しました") +
                     "。電源が切れると、書き出す前の状態に戻ることがあります");
    }
  result.erase(listed);
  for (const std::string& sentence : told) add_warning(result, sentence);
}

}  // namespace

const std::string_view MEMORY_ADVICE =
    "メモリが不足している可能性があります。点群が大きすぎるか、空きメモリが足りません。"
    "処理するデータを分割する、他のアプリを閉じる、またはメモリの多い PC でお試しください。";

std::string valid_utf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = at(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    // Count the bytes that form a valid start of a sequence; a broken sequence becomes
    // one U+FFFD for its longest valid start (at least one byte).
    std::size_t good = len > 0 ? 1 : 0;
    while (good > 0 && good < len && i + good < bytes.size()) {
      const unsigned char c = at(i + good);
      const bool fits = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (len > 0 && good == len) {
      text.append(bytes.substr(i, len));
      i += len;
    } else {
      text.append(REPLACEMENT);
      i += good > 0 ? good : 1;
    }
  }
  return text;
}

std::optional<Json> result_line_value(std::string_view out) {
  const std::string_view line = last_nonblank_line(out);
  if (line.empty()) return std::nullopt;
  // A line nested too deep counts as no result line.
  auto value = json::parse_json(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

void add_warning(Json& reply, const std::string& sentence) {
  auto it = reply.find("warning");
  if (it != reply.end() && it->is_string() && !it->get<std::string>().empty())
    *it = it->get<std::string>() + "。" + sentence;
  else
    reply["warning"] = sentence;
}

platform::Result<Json> read_tool_result(const ToolExit& exit) {
  const std::string out = valid_utf8(exit.out);
  const std::string err = valid_utf8(exit.err);
  if (auto value = result_line_value(out)) {
    tell_unsynced(*value);
    return std::move(*value);
  }
  const std::string& detail = blank(err) ? out : err;
  if (auto library = noexec_library(detail)) return Failure{std::move(*library)};
  if (exit.out_of_memory || mentions_memory(detail)) return Failure{std::string(MEMORY_ADVICE)};
  if (exit.signal != 0) return Failure{ended_by(exit.signal)};
  return Failure{"python exit " + std::to_string(exit.exit_code) + ": " +
                 std::string(last_chars(detail, ERROR_TAIL_CHARS))};
}

}  // namespace lumivex::runner
