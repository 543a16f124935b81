#pragma once
// Failed system calls said so that a user can act on them: Japanese phrases, never the
// system's English text or an errno name. A full disk is said to be full, with the
// folder whose disk it is: ENOSPC and EDQUOT, and EIO where that folder's file system has
// no room left (what some file systems report for a write that met a full disk). A write
// past the file-size limit (EFBIG) says the limit: the session's (ulimit -f) with its size
// where one is set, else the file system's.
#include <filesystem>
#include <optional>
#include <string>

namespace lumivex::platform {

// Why a call failed, as a phrase: "読み取り専用の場所です".
std::string error_text(int err);

// save: the file the user chose cannot be written in its folder (its temporary or journal
// could not be made there).
enum class FileAction { open, create, read, write, inspect, replace, save };

// The refusal of a folder, FIFO, device or socket where a file is wanted, naming it and
// what it is: "「/data/pipe」は通常のファイルではありません（名前付きパイプです）".
std::string not_regular_file(const std::filesystem::path& path, unsigned mode);

// A failure of action on the file at path, as one phrase naming it and why:
// "フォルダー「/data」に「site.pcproj」を保存できません（読み取り専用の場所です）", or
// "ディスクがいっぱいです（フォルダー「/data」）".
std::string file_error(int err, const std::filesystem::path& path, FileAction action);

// A file or folder at path that cannot be created, told as saved_as not being saved when it
// is made for that file the user chose (FileAction::save), else by its own path.
std::string creation_error(int err, const std::filesystem::path& path, const std::filesystem::path& saved_as = {});

// The refusal of the file open as fd that ends before the bytes asked for, named by
// fd_path: "「/data/site.pcproj」が途中で終わっています".
std::string ended_early(int fd);

// The path the system keeps for the file open as fd; none for one without a name of its
// own (a pipe, a file since deleted).
std::optional<std::filesystem::path> fd_path(int fd);

// A failure of action on the file open as fd, named by fd_path; the reason alone when it
// has no path. When the file is written for another the user chose, saved_as, it is told as
// that file not being saved (FileAction::save), never by its own name.
std::string fd_error(int err, int fd, FileAction action, const std::filesystem::path& saved_as = {});

}  // namespace lumivex::platform
