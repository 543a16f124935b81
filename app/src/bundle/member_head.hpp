#pragma once
// What the page and the tools rely on of a bundle member before any of its bytes are handed
// on or written out: the COPC member begins a COPC file (copc_head.hpp); the overlay and
// segment members begin their files and have the one size that their header and the COPC's
// point count leave them (labels_head.hpp), so that a member recording more is refused
// before it is expanded. Judged on the member's first bytes as the archive reads them, so a
// compressed member is decompressed no further than its head.
#include "bundle/zip_reader.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

// Nothing for any other member. The failure names the bundle and the member:
// "「/d/site.pcproj」の分類データ（overlay.ovl）が壊れています（…）".
platform::Result<void> check_member_head(const ZipArchive& archive, const ZipEntry& entry);

}  // namespace lumivex::bundle
