/*
 * Puts arbitrary bytes into an anonymous in-memory file and drives the bundle readers over it by
 * descriptor and by path. Results are dropped, so a run finds something only through a crash, a
 * hang or a sanitizer report.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "bundle/bundle_reader.hpp"
#include "bundle/zip_reader.hpp"
#include "fuzz/targets.hpp"
#include "platform/file.hpp"

namespace lumivex::fuzz {

int bundle_reader(const std::uint8_t* data, std::size_t size) {
  platform::UniqueFd fd(::memfd_create("bundle", MFD_CLOEXEC));
  if (!fd.valid() || !platform::write_all(fd.get(), data, size)) return 0;
  // This name reopens the same memory file, so it resolves only while fd stays open.
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  (void)bundle::member_index(path);
  auto archive = bundle::ZipArchive::read(fd.get(), path);
  if (!archive) return 0;
  for (const bundle::ZipEntry& entry : archive->entries()) {
    (void)archive->data_offset(entry);
    (void)archive->read_member(entry, [](const char*, std::size_t) {
      return platform::Result<void>();
    });
  }
  (void)bundle::read_project_json(path, *archive);
  return 0;
}

}  // namespace lumivex::fuzz

#ifdef LUMIVEX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return lumivex::fuzz::bundle_reader(data, size);
}
#endif
