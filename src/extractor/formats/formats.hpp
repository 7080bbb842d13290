// The walkers of the containers other than JPEG and TIFF (formats/jpeg.hpp,
// formats/tiff.hpp), one file each.  Every walker reads through the one
// Reader, looks only at metadata, and puts what it finds into `found`.
#ifndef PIXMARK_FORMATS_FORMATS_HPP
#define PIXMARK_FORMATS_FORMATS_HPP

#include "found.hpp"
#include "reader.hpp"

namespace pixmark::detail {

namespace psd {
void find(Reader &in, Found &found);
}
namespace png {
void find(Reader &in, Found &found);
}
namespace isobmff {
// HEIF and AVIF: the items of the first top-level meta box.
void find(Reader &in, Found &found);
}  // namespace isobmff
namespace jxl {
void find(Reader &in, Found &found);
}
namespace jp2 {
void find(Reader &in, Found &found);
}
namespace gif {
void find(Reader &in, Found &found);
}
namespace webp {
void find(Reader &in, Found &found);
}

}  // namespace pixmark::detail

#endif
