#pragma once
// A whole-file replacement: written to the sibling "<dest>.tmp", flushed to disk and
// renamed over the destination. Until committed the destination is untouched, and a
// replacement that is dropped uncommitted removes its ".tmp". The ".tmp" is always a
// new file: an existing one (a killed save's, or a link planted in a shared folder) is
// removed first, never written through. Callers keep two writers of one destination
// apart (the project lock, and one save of a bundle at a time in the process).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "platform/result.hpp"

namespace lumivex::platform {

// "<dest>.tmp", where dest's new content is written.
std::filesystem::path replacement_temp_path(const std::filesystem::path& dest);

// A replacement renamed into place. Once renamed it stands: a folder that could not be synced
// after it is told here, as one sentence naming dest ("「/d/site.pcproj」を保存しましたが、…"),
// and a power cut may then still bring the old file back.
struct Replaced {
  std::optional<std::string> folder_unsynced;
};

// The first half of that sentence, for dest saved whose folder's sync said err:
// "「/d/site.pcproj」を保存しましたが、フォルダー「/d」の変更をディスクに書き込めませんでした（…）";
// `done` says what was done to dest (a tool's output: "書き出しました").
std::string saved_but_folder_unsynced(const std::filesystem::path& dest, int err,
                                      std::string_view done = "保存しました");

class ReplacementFile {
 public:
  // Creates "<dest>.tmp" anew; a failure names dest (the file the user chose), its folder
  // and why, or the ".tmp" when what lies there cannot be removed.
  static Result<ReplacementFile> create(const std::filesystem::path& dest);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& temp_path() const { return temp_; }

  // fsync, close, rename over the destination, fsync of the folder. On failure the
  // ".tmp" is removed and the destination left as it was; a destination that is not a
  // regular file is never replaced (not_regular_file). Failures name dest, never the ".tmp";
  // so do those of writes into fd() given dest as saved_as (file.hpp). A failed fsync of the
  // folder comes after the rename: the destination is replaced, and Replaced says so.
  Result<Replaced> commit();

 private:
  ReplacementFile(std::filesystem::path dest, std::filesystem::path temp, UniqueFd fd);
  void discard();

  std::filesystem::path dest_;
  std::filesystem::path temp_;
  UniqueFd fd_;
  bool pending_ = true;
};

}  // namespace lumivex::platform
