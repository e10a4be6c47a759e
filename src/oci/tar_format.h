// The tar header block as the layer writer and reader both see it: the
// ustar field layout and the header checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vex::oci::tar {

constexpr size_t kBlockSize = 512;

// A header field: offset and length within the block.
struct Field {
  size_t offset, length;
};

constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kTypeflag{156, 1}, kLinkname{157, 100}, kMagic{257, 6}, kVersion{263, 2},
    kUname{265, 32}, kGname{297, 32}, kDevMajor{329, 8}, kDevMinor{337, 8}, kPrefix{345, 155};

struct Checksums {
  int64_t unsigned_sum = 0;  // what writers store
  int64_t signed_sum = 0;    // what some old writers stored
};

// Sums of the block's bytes with the checksum field counted as spaces.
inline Checksums HeaderChecksums(const char* block) {
  Checksums sums;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    const char c = in_field ? ' ' : block[i];
    sums.unsigned_sum += static_cast<unsigned char>(c);
    sums.signed_sum += static_cast<signed char>(c);
  }
  return sums;
}

}  // namespace vex::oci::tar
