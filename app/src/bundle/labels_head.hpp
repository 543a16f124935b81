#pragma once
// The head of the files that label every point of a COPC file in file point order: the
// overlay ("PCOV", version 1, one class byte per point) and the segment file ("PCSG", a
// version nobody reads, one 4-byte piece number per point). Both begin with the magic, the
// version and the length H of a JSON header whose `points` is the number of labels, and
// end with the labels; so a file with such a head, for a given point count, has exactly
// one size: 12 + H + points × the label's width.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivex::bundle {

enum class LabelsFile { overlay, segment };

// Magic, version and H.
inline constexpr std::size_t LABELS_PREFIX_SIZE = 12;
// The longest JSON header taken in, as the page takes the overlay's.
inline constexpr std::uint32_t MAX_LABELS_HEADER = 64 << 20;

// How many of the file's first bytes labels_head_fault needs, given those in head: the
// prefix, then the prefix and the JSON header.
std::size_t labels_head_size(std::string_view head);

// None when head (labels_head_size bytes, or the whole file when it is shorter) begins a
// file of `kind` whose size is `size` bytes and that labels `points` points; else what is
// wrong, as a phrase ("大きさが点群の点の数と合いません").
std::optional<std::string> labels_head_fault(LabelsFile kind, std::string_view head, std::uint64_t size,
                                             std::uint64_t points);

}  // namespace lumivex::bundle
