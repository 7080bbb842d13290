// I/O faults: the sidecar's open, read or close failing (through the
// component's seams), and a full disk while the extractor writes the sidecar
// (a file size limit in a child process makes write() fail with EFBIG).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "hostile_files.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "read_seams.hpp"

namespace {

using namespace testing_jpeg;

const Bytes good = jpeg({app13(resource(0x0404, cat({iim(120, "caption"), iim(25, "kw")})))});

// Real calls, with one of them failing as the row says; the descriptors
// opened and closed are counted so that a leak or a double close shows.
struct Calls {
  std::set<int> open;
  int opens = 0, closes = 0, double_closes = 0;
};

enum class Fails { nothing, open, read, close, read_interrupted };

picmeta::detail::ReadSeams seams(Calls &calls, Fails fails, int error) {
  picmeta::detail::ReadSeams s;
  s.open = [&calls, fails, error](const char *path, int flags) {
    if (fails == Fails::open) {
      errno = error;
      return -1;
    }
    const int fd = ::open(path, flags);
    if (fd >= 0) {
      calls.open.insert(fd);
      ++calls.opens;
    }
    return fd;
  };
  s.read = [fails, error, first = true](int fd, void *buffer, unsigned long count) mutable -> long {
    if (fails == Fails::read || (fails == Fails::read_interrupted && first)) {
      first = false;
      errno = fails == Fails::read ? error : EINTR;
      return -1;
    }
    // One byte at a time: a short read is no end of file.
    return ::read(fd, buffer, count > 0 ? 1 : 0);
  };
  s.close = [&calls, fails, error](int fd) {
    if (!calls.open.erase(fd)) ++calls.double_closes;
    ++calls.closes;
    const int rc = ::close(fd);
    if (fails == Fails::close) {
      // As on NFS: the descriptor is gone, but the close reports an error.
      errno = error;
      return -1;
    }
    return rc;
  };
  return s;
}

struct FaultRow {
  const char *name;
  Fails fails;
  int error;  // 0: the read succeeds
};

const FaultRow fault_rows[] = {
    {"open fails (permission)", Fails::open, EACCES},
    {"open fails (locked by another program)", Fails::open, EBUSY},
    {"read fails (I/O error)", Fails::read, EIO},
    {"close fails (I/O error)", Fails::close, EIO},
    {"close fails (disk quota)", Fails::close, EDQUOT},
    {"read interrupted once, then byte by byte", Fails::read_interrupted, 0},
};

TEST(Faults, SidecarOpenReadCloseFailures) {
  for (const FaultRow &row : fault_rows) {
    SCOPED_TRACE(row.name);
    hostile::ScratchDir dir;
    hostile::write_file("a.jpg", good);

    Calls calls;
    picmeta::TPicMeta meta;
    picmeta::detail::set_read_seams(meta, seams(calls, row.fails, row.error));
    meta.setFilename("a.jpg");
    meta.IPTCData()->setCaption("stale");
    meta.IPTCData()->setPriority(3);

    if (row.error == 0) {
      ASSERT_NO_THROW(meta.ReadIPTC());
      EXPECT_EQ(meta.IPTCData()->Caption(), "caption");
      EXPECT_EQ(meta.IPTCData()->Keywords()->Count(), 1u);
      EXPECT_FALSE(hostile::fs::exists("a.tag"));
    } else {
      try {
        meta.ReadIPTC();
        ADD_FAILURE() << "no exception";
      } catch (const picmeta::IOError &e) {
        EXPECT_EQ(e.errnum(), row.error);
        EXPECT_EQ(e.path(), "a.tag");
        EXPECT_NE(std::string(e.what()).find("a.tag"), std::string::npos) << e.what();
      }
      EXPECT_EQ(meta.IPTCData()->Caption(), "");
      EXPECT_EQ(meta.IPTCData()->Priority(), 0);
      // The sidecar of a failed read stays for the user to see.
      EXPECT_TRUE(hostile::fs::exists("a.tag"));
    }
    EXPECT_TRUE(calls.open.empty()) << "a descriptor was left open";
    EXPECT_EQ(calls.closes, calls.opens);
    EXPECT_EQ(calls.double_closes, 0);
  }
}

// The extractor writes the sidecar in a child whose file size limit stops
// the write part-way (EFBIG, SIGXFSZ ignored): it must answer
// PIXMARK_WRITE_FAILED and leave no partial sidecar.  ReadIPTC in the same
// situation ends quietly with an empty record.
TEST(Faults, DiskFullWhileTheExtractorWritesTheSidecar) {
  Bytes big_fields;
  for (int i = 0; i < 100; ++i) big_fields = cat({big_fields, iim(25, std::string(40, 'k'))});
  const Bytes big = jpeg({app13(resource(0x0404, big_fields))});
  ASSERT_GT(big_fields.size(), 4000u);

  for (const rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{4096}, rlim_t{big_fields.size() - 1}}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    hostile::ScratchDir dir;
    hostile::write_file("a.jpg", big);
    const auto limited = [limit](std::function<std::string()> step) {
      return hostile::in_child([limit, step] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return std::string("setrlimit failed");
        return step();
      });
    };

    const auto extracted = limited([] { return std::to_string(extractmarks("a.jpg", 6)); });
    ASSERT_TRUE(extracted.finished);
    EXPECT_EQ(extracted.output, std::to_string(PIXMARK_WRITE_FAILED));
    EXPECT_FALSE(hostile::fs::exists("a.tag")) << "partial sidecar left behind";

    // A file that has IPTC is not reported as having none: the read raises
    // the write's error (EFBIG under the file size limit), record cleared.
    const auto read = limited([] {
      picmeta::TPicMeta meta;
      meta.setFilename("a.jpg");
      meta.IPTCData()->setCaption("stale");
      try {
        meta.ReadIPTC();
      } catch (const picmeta::IOError &e) {
        return std::to_string(e.errnum()) + " " + e.path() + "|" + meta.IPTCData()->Caption();
      }
      return std::string("no exception");
    });
    ASSERT_TRUE(read.finished);
    EXPECT_EQ(read.output, std::to_string(EFBIG) + " a.tag|");
    EXPECT_FALSE(hostile::fs::exists("a.tag"));
    EXPECT_EQ(hostile::read_file("a.jpg"), big) << "the JPEG itself is untouched";
  }
}

}  // namespace
