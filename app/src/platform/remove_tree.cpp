/*
 * Removes a file, a link or a folder tree, working below the top through open folder descriptors
 * instead of full paths. remove_tree looks at the path itself, unlinks anything but a folder, and
 * hands a folder to empty_folder, which recurses into each subfolder before removing it. An entry
 * that cannot be removed does not stop the others from being tried.
 */
#include "platform/remove_tree.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file.hpp"

namespace lumivex::platform {
namespace {

// Empties the folder open as dir_fd; each subfolder is opened with O_NOFOLLOW relative
// to its parent, so a folder swapped for a link meanwhile is not entered.
Result<void> empty_folder(int dir_fd) {
  // closedir also closes the descriptor the listing was opened on, so it runs on a duplicate and
  // dir_fd stays open for the unlinkat and openat calls below.
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return Failure{error_text(errno)};
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return Failure{error_text(err)};
  }
  // Removing entries while readdir still runs could disturb the listing, so the names are gathered
  // first.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);

  // Keeps the first failure; later ones do not overwrite it.
  Result<void> outcome;
  for (const std::string& name : names) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a folder gives EISDIR on Linux and EPERM under POSIX; an entry refused for another
    // reason is not opened.
    if (errno != EISDIR && errno != EPERM) {
      if (outcome) outcome = Failure{error_text(errno)};
      continue;
    }
    const int sub = ::openat(dir_fd, name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (outcome) outcome = Failure{error_text(errno)};
      continue;
    }
    UniqueFd sub_fd(sub);
    if (auto emptied = empty_folder(sub_fd.get()); !emptied && outcome) outcome = emptied;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && outcome)
      outcome = Failure{error_text(errno)};
  }
  return outcome;
}

}  // namespace

Result<void> recreate_folder(const std::filesystem::path& path, const std::filesystem::path& saved_as) {
  (void)remove_tree(path);
  return create_folders(path, saved_as);
}

Result<void> remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Failure{error_text(errno)};
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failure{error_text(errno)};
    return {};
  }
  auto dir = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return Failure{dir.error()};
  auto emptied = empty_folder(dir->get());
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Failure{error_text(errno)};
  return emptied;
}

}  // namespace lumivex::platform
