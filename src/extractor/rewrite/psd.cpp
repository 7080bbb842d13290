// The planner of Photoshop documents (PSD, and PSB with its larger limits).
//
// A document is a 26-byte header and four sections one after the other,
// each led by its length: the colour mode data, the image resources, the
// layer and mask information (a 4-byte length in PSD, 8 bytes in PSB) and
// the image data, which runs to the end of the file.  Nothing in the file
// gives the place of anything by its offset from the start of the file:
// every section is found from the end of the one before, and what lies
// inside the layer section is found from lengths within it.  So the image
// resource section may grow or shrink and the sections after it move with
// it, copied as they are.
//
// In the resource section the XMP (0x0424) is replaced or added, and where
// the IIM is written, the IIM (0x0404) and its digest (0x0425); every
// other block stays as it is (rewrite_resources).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/cursor.hpp"
#include "found.hpp"
#include "resources.hpp"
#include "rewrite/plan.hpp"

namespace pixmark::detail::rewrite::psd {
namespace {

constexpr std::uint64_t header_size = 26;
// The resource section is taken into memory to be rewritten: real files
// hold a thumbnail, colour profiles, paths and the XMP there, far below
// this.
constexpr std::uint64_t section_limit = std::uint64_t{32} << 20;

std::uint64_t read_u32(Reader &in, std::uint64_t at, const char *what) {
  const bytes b = in.view(at, 4);
  if (b.size() < 4) throw Refusal{std::string("the file ends before its ") + what};
  return big_endian(b.data(), 4);
}

}  // namespace

void plan(Reader &in, const Parts &parts, Plan &out) {
  const std::uint64_t size = in.size();
  const bytes head = in.view(0, header_size);
  if (head.size() < header_size) throw Refusal{"the file ends inside its header"};
  const std::uint64_t version = big_endian(head.data() + 4, 2);
  if (version != 1 && version != 2)
    throw Refusal{"it is a Photoshop document of a version that is not known"};

  const std::uint64_t colour = read_u32(in, header_size, "colour mode data");
  const std::uint64_t length_at = header_size + 4 + colour;
  if (colour > size - header_size - 4)
    throw Refusal{"its colour mode data runs past the end of the file"};
  const std::uint64_t length = read_u32(in, length_at, "image resources");
  const std::uint64_t start = length_at + 4;
  if (length > size - start)
    throw Refusal{"its image resource section runs past the end of the file"};
  if (length > section_limit) throw Refusal{"its image resource section is too large"};

  std::string old;
  old.reserve(static_cast<std::size_t>(length));
  for (std::uint64_t at = start; at < start + length;) {
    const bytes b = in.view(
        at, static_cast<std::size_t>(std::min<std::uint64_t>(start + length - at, max_view)));
    if (b.empty()) throw Refusal{"the file cannot be read to the end of its image resources"};
    old.append(reinterpret_cast<const char *>(b.data()), b.size());
    at += b.size();
  }

  // The packet that the new one replaces must have been read: one too large
  // to be read would be lost.
  std::vector<pixmark_resource> blocks;
  std::size_t end = 0;
  if (!resource_blocks({reinterpret_cast<const unsigned char *>(old.data()), old.size()}, blocks,
                       end))
    throw Refusal{"its image resources cannot be taken apart"};
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (std::memcmp(blocks[b].signature, "8BIM", 4) != 0 || blocks[b].id != 0x0424) continue;
    if (blocks[b].data_size > xmp_limit) throw Refusal{"its XMP packet is too large to be read"};
    break;
  }

  std::string resources = rewrite_resources(old, parts, true, &parts.xmp);
  if (resources.size() > 0xFFFFFFFFu) throw Refusal{"its image resources would be too large"};
  old.clear();
  old.shrink_to_fit();

  out.copy(0, length_at);
  std::string field;
  for (int shift = 24; shift >= 0; shift -= 8)
    field += static_cast<char>((resources.size() >> shift) & 0xFF);
  out.put(std::move(field));
  out.put(std::move(resources));
  // The layer and mask information and the image data, as they are.
  out.copy(start + length, size - start - length);
}

}  // namespace pixmark::detail::rewrite::psd
