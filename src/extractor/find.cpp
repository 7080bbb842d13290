// The C interface of finding metadata in any container: the context, the
// entries that read a file, a descriptor or memory, and the accessors.
#include <memory>
#include <new>

#include "collect.hpp"
#include "entry.hpp"
#include "found.hpp"
#include "pixmark/pixmark.h"
#include "reader.hpp"

using namespace pixmark::detail;

// Lets a C caller reuse one context, with its results and read buffer, from file to file. Each
// find entry checks its arguments, builds a Reader over a descriptor, a head or memory, and runs
// find_all() inside guarded(); any status but PIXMARK_OK goes through fail(), which resets the
// results. The accessors then hand out pointers taken from that Found rather than copies, so a
// later find on the same context can change what they point to. Finds that read a file or a head
// also pass first_read on to the next one.
struct pixmark_found {
  Found found;
  // The buffer that files are read into, made with the context.
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[max_view]};
  // How much the next file's first read asks for.
  std::size_t first_read = ReadPlan{}.first;
};

namespace {

constexpr unsigned known_wants = PIXMARK_WANT_IIM | PIXMARK_WANT_XMP | PIXMARK_WANT_EXIF;
// pixmark_find_head() gives the caller's file_size to Reader unconverted, so the public and
// internal values for an unknown size must be equal.
static_assert(unknown_size == PIXMARK_SIZE_UNKNOWN);

std::int32_t find_in_file(pixmark_found *f, int fd, std::uint64_t size, int *os_error) {
  ReadPlan plan;
  plan.max_reads = max_reads;
  plan.first = f->first_read;
  Reader in(fd, size, f->buffer.get(), plan);
  const std::int32_t status = find_all(in, f->found);
  // Updated whatever status find_all() returned, so a failed find also shapes the next first read;
  // only an exception skips this and keeps the old value.
  f->first_read = first_read_after(in);
  if (status == PIXMARK_READ_FAILED && os_error) *os_error = in.error();
  return status;
}

// Opens the file of a head read ahead, as pixmark_find_at() opens it, once
// its walk needs more; closes it at the end of the find.
class Reopen final : public MoreBytes {
 public:
  // Opens nothing yet and keeps only the pointer to the name, which must stay valid as long as
  // this object may be asked to open it.
  Reopen(int dirfd, const char *name, int flags) : dirfd_(dirfd), name_(name), flags_(flags) {}
  ~Reopen() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Reopen(const Reopen &) = delete;
  Reopen &operator=(const Reopen &) = delete;

  int open(int &error, std::uint64_t &size) override {
    error = 0;
    // Going back to -1 on failure tells the caller that there is no file and keeps the destructor
    // from closing one. On success the descriptor still belongs to this object.
    if (open_regular(dirfd_, name_, flags_, &error, fd_, size) != PIXMARK_OK) fd_ = -1;
    return fd_;
  }

 private:
  int dirfd_;
  const char *name_;
  int flags_;
  int fd_ = -1;
};

// Clears the context for a call that fails before reading.
std::int32_t fail(pixmark_found *f, std::int32_t status) {
  // Without this the accessors would go on giving the previous file's metadata after a failed
  // call.
  f->found.reset();
  return status;
}

// Either output pointer may be null. A present but empty slot returns 1 with size 0, so callers
// must test the return value, not the size, to tell it from an absent one.
int hand_out(const Slot &slot, bool present, const unsigned char **data, size_t *size) {
  if (data) *data = present ? slot.sink.data() : nullptr;
  if (size) *size = present ? slot.sink.size() : 0;
  return present ? 1 : 0;
}

int absent(const unsigned char **data, size_t *size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  return 0;
}

}  // namespace

extern "C" {

pixmark_found *pixmark_found_new(void) {
  // Either the context or its buffer may fail to allocate, and the exception must not cross into C
  // callers.
  try {
    return new pixmark_found;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void pixmark_found_free(pixmark_found *found) { delete found; }

int32_t pixmark_found_want(pixmark_found *found, unsigned what) {
  // An empty set or an unknown bit is refused and the earlier choice stays. A valid set replaces
  // that choice: asking for IIM and XMP turns EXIF off.
  if (!found || (what & known_wants) == 0 || (what & ~known_wants) != 0)
    return PIXMARK_BAD_ARGUMENT;
  found->found.want_iim = (what & PIXMARK_WANT_IIM) != 0;
  found->found.want_xmp = (what & PIXMARK_WANT_XMP) != 0;
  found->found.want_exif = (what & PIXMARK_WANT_EXIF) != 0;
  return PIXMARK_OK;
}

int32_t pixmark_find_file(pixmark_found *found, const char *path, int *os_error) {
  return pixmark_find_at(found, AT_FDCWD, path, PIXMARK_AT_CHECKED, os_error);
}

int32_t pixmark_find_at(pixmark_found *found, int dirfd, const char *name, int flags,
                        int *os_error) {
  // Cleared before any check, so that even a refused call leaves a defined value.
  if (os_error) *os_error = 0;
  // With no context there is nothing to reset, so this returns without fail().
  if (!found) return PIXMARK_BAD_ARGUMENT;
  if (!name || (flags & ~PIXMARK_AT_REGULAR) != 0) return fail(found, PIXMARK_BAD_ARGUMENT);
  const std::int32_t status = guarded([&] {
    return read_at(dirfd, name, flags, os_error, [&](int fd, std::uint64_t size) {
      return find_in_file(found, fd, size, os_error);
    });
  });
  return status == PIXMARK_OK ? status : fail(found, status);
}

int32_t pixmark_find_head(pixmark_found *found, const unsigned char *head, size_t head_size,
                          uint64_t file_size, int dirfd, const char *name, int flags,
                          int *os_error) {
  if (os_error) *os_error = 0;
  if (!found) return PIXMARK_BAD_ARGUMENT;
  // A null head is accepted when head_size is 0.
  if (!name || (!head && head_size > 0) || (flags & ~PIXMARK_AT_REGULAR) != 0)
    return fail(found, PIXMARK_BAD_ARGUMENT);
  const std::int32_t status = guarded([&] {
    // Declared before the Reader that refers to it, so it is destroyed after it; a file it opened
    // stays open for the whole walk and is closed when the lambda returns.
    Reopen more(dirfd, name, flags);
    ReadPlan plan;
    plan.max_reads = max_reads;
    plan.first = found->first_read;
    Reader in(head, head_size, file_size, more, found->buffer.get(), plan);
    const std::int32_t read = find_all(in, found->found);
    found->first_read = first_read_after(in);
    if (read == PIXMARK_READ_FAILED && os_error) *os_error = in.error();
    return read;
  });
  return status == PIXMARK_OK ? status : fail(found, status);
}

size_t pixmark_found_first_read(const pixmark_found *found) {
  return found ? found->first_read : ReadPlan{}.first;
}

int32_t pixmark_find_fd(pixmark_found *found, int fd, int *os_error) {
  if (os_error) *os_error = 0;
  if (!found) return PIXMARK_BAD_ARGUMENT;
  const std::int32_t status = guarded([&] {
    return read_descriptor(fd, os_error, [&](int file, std::uint64_t size) {
      return find_in_file(found, file, size, os_error);
    });
  });
  return status == PIXMARK_OK ? status : fail(found, status);
}

// Leaves first_read alone, since no file was read. A null pointer with size 0 counts as empty data
// and is still passed to find_all().
int32_t pixmark_find_memory(pixmark_found *found, const unsigned char *data, size_t size) {
  if (!found) return PIXMARK_BAD_ARGUMENT;
  if (!data && size > 0) return fail(found, PIXMARK_BAD_ARGUMENT);
  const std::int32_t status = guarded([&] {
    Reader in(data, size);
    return find_all(in, found->found);
  });
  return status == PIXMARK_OK ? status : fail(found, status);
}

const char *pixmark_found_container(const pixmark_found *found) {
  return container_name(found ? found->found.container : Container::other);
}

unsigned pixmark_found_limits(const pixmark_found *found) {
  return found ? found->found.limits : 0;
}

int pixmark_found_iim(const pixmark_found *found, const unsigned char **data, size_t *size) {
  if (!found) return absent(data, size);
  const Slot &iim = found->found.iim;
  // Presence comes from the size here, not from a flag: IIM without bytes is reported as absent.
  return hand_out(iim, iim.sink.size() > 0, data, size);
}

size_t pixmark_found_elsewhere_count(const pixmark_found *found) {
  return found ? found->found.elsewhere_count() : 0;
}

int pixmark_found_elsewhere(const pixmark_found *found, size_t i, const char **location,
                            const unsigned char **data, size_t *size) {
  // Cleared first, so that an index out of range leaves null here too.
  if (location) *location = nullptr;
  if (!found || i >= found->found.elsewhere_count()) return absent(data, size);
  const Found::Place &place = found->found.elsewhere_at(i);
  if (location) *location = place.location;
  // A listed place counts as present even when its IIM is empty.
  return hand_out(place.iim, true, data, size);
}

int pixmark_found_iim_block(const pixmark_found *found, const unsigned char **data, size_t *size) {
  if (!found) return absent(data, size);
  return hand_out(found->found.iim_block, found->found.iim_block.present, data, size);
}

int pixmark_found_stored_digest(const pixmark_found *found, const unsigned char **data,
                                size_t *size) {
  if (!found) return absent(data, size);
  return hand_out(found->found.digest, found->found.digest.present, data, size);
}

int pixmark_found_xmp(const pixmark_found *found, const unsigned char **data, size_t *size) {
  if (!found) return absent(data, size);
  return hand_out(found->found.xmp, found->found.xmp.present, data, size);
}

size_t pixmark_found_extended_xmp_count(const pixmark_found *found) {
  return found ? found->found.extended.count() : 0;
}

int pixmark_found_extended_xmp(const pixmark_found *found, size_t i, const char **guid,
                               const unsigned char **data, size_t *size) {
  if (guid) *guid = nullptr;
  if (!found || i >= found->found.extended.count()) return absent(data, size);
  // Extended packets come as plain bytes, not as a Slot, so the outputs are filled in here instead
  // of by hand_out().
  const bytes set = found->found.extended.data(i);
  if (guid) *guid = found->found.extended.guid(i);
  if (data) *data = set.data();
  if (size) *size = set.size();
  return 1;
}

int pixmark_found_exif_tag(const pixmark_found *found, unsigned tag, const unsigned char **data,
                           size_t *size) {
  if (!found) return absent(data, size);
  const Slot *value = found->found.exif_value(tag);
  // A tag can be absent in two ways: no slot exists for it, or its slot was not filled, which
  // hand_out() reports below.
  if (!value) return absent(data, size);
  return hand_out(*value, value->present, data, size);
}

}  // extern "C"
